#include "base/Globals.h"

boost::asio::io_context gControllerIoContext;
// The sample loop's scheduler keeps a completion, and what its handler posts,
// on the thread that took it, instead of waking another thread each time:
// the serial lines' pauses and reads then cost one wake-up, shared by every
// line whose timer falls due together. Its other threads take the work that
// comes from outside the loop. Nothing on it waits for another of its
// handlers (callers that wait for a line run off the loop).
boost::asio::io_context gSampleIoContext{1};
boost::asio::io_context gNetIoContext;
boost::asio::io_context gWorkIoContext;
