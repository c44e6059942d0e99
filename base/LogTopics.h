// The log switches (log_driver, log_sp...): which topics' detail lines the
// daemon prints. They are the output's own filter, like a log level: start-up
// turns them on from the options before any other thread exists, and a part
// asks before it prints such a line. A test may turn one on for its own lines.
#pragma once

namespace trq {

enum class LogTopic {
    kThreshold,  // log_threshold: the alarm engine's checks
    kDriver,     // log_driver: the device core and its lines
    kSerial,     // log_sp: the serial ports
    kDevice,     // log_dev: the port manager and the DI/AI sampler
    kDatabase,   // log_database: the database and the alarm writer
    kBoard,      // log_fial: the board's drivers
};

bool LogOn(LogTopic topic);
void SetLogOn(LogTopic topic, bool on);

}  // namespace trq
