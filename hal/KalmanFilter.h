// A scalar Kalman filter for smoothing a value series. No lock.
#pragma once

class KalmanFilter {
  public:
    // The new estimate. An estimate of exactly 0 counts as "no estimate yet",
    // so the first update answers the measurement itself.
    float Update(float measurement);

    float estimate = 0.0f;
    float error_covariance = 1.0f;
    float prior_estimate = 0.0f;
    float prior_covariance = 0.0f;
    float gain = 0.0f;
    float measurement_noise = 0.1f;
    float process_noise = 0.00001f;
};
