// What the device core reaches outside itself: the database, the alarm
// engine, the value cache, the port manager and the board, each handed in by
// start-up (or a test), with the options the core reads. The database and
// the cache are required; the engine is null until start-up hands one in
// (then no rule applies and no device value is online), and a null port
// manager or board means none. A line runs on the loop handed in for its
// port key (the local ports' own loops in the daemon), else on a strand of
// the sample loop.
//
// Threads: the engine may be handed in while the loops run (an atomic); the
// rest is fixed at construction.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/CoreSettings.h"

class AlarmEngine;
class CacheHelper;
class DatabaseHelper;
class DevManager;
class FsuBaseHAL;
class LineLoop;

class DeviceServices {
  public:
    struct Env {
        DatabaseHelper* db = nullptr;  // required
        AlarmEngine* engine = nullptr;
        CacheHelper* cache = nullptr;  // required
        DevManager* ports = nullptr;
        FsuBaseHAL* board = nullptr;
        // The loop of a port key's line; empty, or null for a key: a strand
        // of the sample loop.
        std::function<std::shared_ptr<LineLoop>(int port_key)> line_loop;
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
    std::shared_ptr<LineLoop> LineLoopOf(int port_key) const {
        return env_.line_loop ? env_.line_loop(port_key) : nullptr;
    }
    const trq::CoreSettings& Settings() const { return env_.settings; }
    void SetEngine(AlarmEngine* engine) { engine_ = engine; }

  private:
    const Env env_;
    std::atomic<AlarmEngine*> engine_;
};
