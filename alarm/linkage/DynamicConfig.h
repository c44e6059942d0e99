// DynamicConfig: the linkage rule set of one device. Each of the device's
// linkage rows computes a value from a script over current signal values of
// any devices, maps it to an alarm level with begin and end delays, and sends
// a device command when an action's comparison holds. A check returns one
// JSON element per row.
//
// Threads: built on the start-up or an RPC thread; checks come from the
// device core's strand and loops. Checks of one object are serialised by
// check_mutex_; the registry keeps the object alive while a check runs.
// Commands are sent after check_mutex_ is released, so a check that waits on
// the device core never holds a lock a strand job could need.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alarm/linkage/LinkageRules.h"
#include "alarm/linkage/LinkageServices.h"
#include "db/Records.h"

namespace Json {
class Value;
}

class DynamicConfig {
  public:
    // Reads the device row and the device's linkage rows. A row whose alarm
    // rules or actions cannot be read, or that fails in any other way, is left
    // out and logged; the other rows are kept and nothing throws out of
    // construction for bad row content.
    DynamicConfig(std::uint32_t data_id, std::shared_ptr<LinkageServices> services);
    DynamicConfig(const DynamicConfig&) = delete;
    DynamicConfig& operator=(const DynamicConfig&) = delete;

    // One check of every row: the styled JSON text of the results ("null"
    // and a line feed without rows), or the empty text when the device has
    // no device row. Sends the commands whose actions fired, where the services
    // run commands. Blocks on the database and value lookups.
    std::string RunCheck();

    std::uint32_t DataId() const { return data_id; }
    // Rows kept (those with unreadable alarm rules or actions are not).
    std::size_t RowCount() const;

  private:
    struct Command {
        int deviceid;
        int code;
        std::string input;
        std::string cmdparam;  // for the failure line
    };

    // Construction only: reads one row into the tables, or leaves it out.
    void LoadRow(const boost::shared_ptr<device_dynamic_config>& row);
    // check_mutex_ held for the ones below.
    Json::Value CheckRow(const device_dynamic_config& row, std::vector<Command>& commands);
    void RunActions(std::uint32_t id, float r, std::vector<Command>& commands);
    void ApplyAlertRules(std::uint32_t id, float r, Json::Value& element);
    DcAlertRule* OpenRule(std::vector<DcAlertRule>& rules);
    bool Leave(std::uint32_t id, DcAlertRule& c, long long now);
    bool Raise(DcAlertRule& rule);
    // Runs where the services run commands (LinkageServices::RunCommand).
    static void Send(LinkageServices& services, const Command& command);
    // The registry builds a rule set only where there is a database.
    DatabaseHelper& Database() const { return *services_->Database(); }

    const std::shared_ptr<LinkageServices> services_;
    mutable std::mutex check_mutex_;  // one check at a time; guards everything below

    std::uint32_t data_id;
    std::vector<boost::shared_ptr<device_dynamic_config>> rows;
    std::map<std::uint32_t, std::vector<DcAlertRule>> alert_rules;  // never resized after construction
    std::map<std::uint32_t, std::vector<DcAction>> actions;
    std::map<std::uint32_t, DcAlertRule*> current_rule;  // into alert_rules; null: none
    std::map<std::uint32_t, std::vector<DcVariable>> variables;
    std::map<std::uint32_t, long long> since;  // monotonic whole seconds
    boost::shared_ptr<device> device_row;
};
