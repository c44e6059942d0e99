// What the device core reaches outside itself: the database, the alarm
// engine, the value cache, the port manager and the board, each handed in by
// start-up (or a test), with the options the core reads. The database and
// the cache are required; the engine is null until start-up hands one in
// (then no rule applies and no device value is online), and a null port
// manager or board means none. With the local ports' own loops, each local
// line runs on its port's loop.
//
// Threads: the engine may be handed in while the loops run (an atomic); the
// rest is fixed at construction.
#pragma once

#include <atomic>

#include "core/CoreSettings.h"

class AlarmEngine;
class CacheHelper;
class DatabaseHelper;
class DevManager;
class FsuBaseHAL;
class LineLoops;

class DeviceServices {
  public:
    struct Env {
        DatabaseHelper* db = nullptr;  // required
        AlarmEngine* engine = nullptr;
        CacheHelper* cache = nullptr;  // required
        DevManager* ports = nullptr;
        FsuBaseHAL* board = nullptr;
        LineLoops* loops = nullptr;  // the local ports' own loops; null: lines run on the sample loop
        trq::CoreSettings settings;
    };

    // Throws std::invalid_argument without a database or a cache.
    explicit DeviceServices(Env env);
    DeviceServices(const DeviceServices&) = delete;
    DeviceServices& operator=(const DeviceServices&) = delete;

    DatabaseHelper& Db() const { return *env_.db; }
    AlarmEngine& Engine() const;
    CacheHelper& Cache() const { return *env_.cache; }
    DevManager* Ports() const { return env_.ports; }
    FsuBaseHAL* Board() const { return env_.board; }
    LineLoops* Loops() const { return env_.loops; }
    const trq::CoreSettings& Settings() const { return env_.settings; }
    void SetEngine(AlarmEngine* engine) { engine_ = engine; }

  private:
    const Env env_;
    std::atomic<AlarmEngine*> engine_;
};
