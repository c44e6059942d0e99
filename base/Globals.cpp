#include "base/Globals.h"

boost::asio::io_context gControllerIoContext;
boost::asio::io_context gSampleIoContext;
boost::asio::io_context gNetIoContext;
boost::asio::io_context gWorkIoContext;

std::mutex gThriftStartMutex;
std::condition_variable gThriftStartCond;
bool gThriftStarted = false;
bool gThriftStartOk = false;

FsuBaseHAL* gBoardHAL = nullptr;
DevManager* gDevManager = nullptr;
std::shared_ptr<DriverManager> gDriverManager;
std::shared_ptr<ConnectionManager> gConnectionManager;
std::atomic<TRQ3rdController*> g3rdController{nullptr};
