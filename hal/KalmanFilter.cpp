/*
 * Blends each measurement into the running estimate; with the default fields, the first gain is
 * about 0.91.
 */
#include "hal/KalmanFilter.h"

float KalmanFilter::Update(float z) {
    prior_estimate = estimate == 0.0f ? z : estimate;
    prior_covariance = error_covariance + process_noise;
    gain = prior_covariance / (prior_covariance + measurement_noise);
    estimate = prior_estimate + gain * (z - prior_estimate);
    error_covariance = (1.0f - gain) * prior_covariance;
    return estimate;
}
