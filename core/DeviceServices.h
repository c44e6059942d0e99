// What the device core reaches outside itself: the database, the alarm
// engine, the value cache, the port manager and the board. Start-up names
// each; the database and the cache fall back to their process-wide helpers,
// the engine is null until start-up hands one in (then no rule applies and
// no device value is online), and a null port manager or board means none.
//
// Threads: the engine may be handed in while the loops run (an atomic); the
// rest is fixed at construction.
#pragma once

#include <atomic>

class AlarmEngine;
class CacheHelper;
class DatabaseHelper;
class DevManager;
class FsuBaseHAL;

class DeviceServices {
  public:
    struct Env {
        DatabaseHelper* db = nullptr;  // null: DatabaseHelper::Instance()
        AlarmEngine* engine = nullptr;
        CacheHelper* cache = nullptr;  // null: CacheHelper::Instance()
        DevManager* ports = nullptr;
        FsuBaseHAL* board = nullptr;
    };

    explicit DeviceServices(Env env) : env_(env), engine_(env.engine) {}
    DeviceServices(const DeviceServices&) = delete;
    DeviceServices& operator=(const DeviceServices&) = delete;

    DatabaseHelper& Db() const;
    AlarmEngine& Engine() const;
    CacheHelper& Cache() const;
    DevManager* Ports() const { return env_.ports; }
    FsuBaseHAL* Board() const { return env_.board; }
    void SetEngine(AlarmEngine* engine) { engine_ = engine; }

  private:
    const Env env_;
    std::atomic<AlarmEngine*> engine_;
};
