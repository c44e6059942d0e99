#include "alarm/linkage/DynamicConfig.h"

#include <json/json.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "alarm/calc/Calculator.h"
#include "alarm/linkage/LinkageServices.h"
#include "base/Clock.h"
#include "base/PrintLine.h"
#include "core/TRQDeviceIoControl.h"
#include "db/DatabaseHelper.h"

using trq::linkage::ConditionHolds;
using trq::linkage::ReadResult;

namespace {

template <class T>
std::string Text(const T& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

long long NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(trq::MonotonicNow().time_since_epoch()).count();
}

void ReplaceAll(std::string& text, const std::string& token, const std::string& by) {
    for (std::size_t pos = text.find(token); pos != std::string::npos;
         pos = text.find(token, pos + by.size())) {
        text.replace(pos, token.size(), by);
    }
}

void SetError(Json::Value& element, const std::string& text) {
    element["value"] = text;
    element["level"] = 0;
}

}  // namespace

DynamicConfig::DynamicConfig(std::uint32_t id, std::shared_ptr<LinkageServices> services)
    : services_(std::move(services)), data_id(id) {
    DatabaseHelper& db = Database();
    device_row = db.GetDeviceByDataId(data_id);
    std::vector<boost::shared_ptr<device_dynamic_config>> all = db.GetDeviceDynamicConfig(data_id);
    trq::PrintLine("data_id is " + std::to_string(data_id));

    for (const auto& row : all) {
        if (!row) continue;
        try {
            LoadRow(row);
        } catch (const std::exception& e) {
            // Whatever one row cannot survive costs that row only, never the
            // device's other rules.
            trq::PrintLine("DynamicConfig " + std::to_string(data_id) + " row " + std::to_string(row->id) +
                           " skipped, " + e.what());
        }
    }
}

void DynamicConfig::LoadRow(const boost::shared_ptr<device_dynamic_config>& row) {
    trq::PrintLine("dc_script:" + row->dc_script);
    std::vector<DcAlertRule> rules;
    std::vector<DcAction> acts;
    std::string error;
    const ReadResult rules_read = trq::linkage::ReadAlertRules(row->dc_config, rules, error);
    trq::PrintLine("ac config is " + row->ac_config);
    const ReadResult acts_read = rules_read == ReadResult::kBroken
                                     ? ReadResult::kNotArray
                                     : trq::linkage::ReadActions(row->ac_config, acts, error);
    if (rules_read == ReadResult::kBroken || acts_read == ReadResult::kBroken) {
        // Half a row could compute a value without its alarms or send
        // commands without its rules: the row is left out as a whole.
        trq::PrintLine("DynamicConfig " + std::to_string(data_id) + " row " + std::to_string(row->id) +
                       " skipped, " + (rules_read == ReadResult::kBroken ? "dc_config " : "ac_config ") +
                       error);
        return;
    }
    // Found before the row is taken, so a failure here leaves no half row.
    std::vector<DcVariable> refs = trq::linkage::FindReferences(row->dc_script);
    rows.push_back(row);
    variables[row->id] = std::move(refs);
    if (rules_read == ReadResult::kRead) {
        alert_rules[row->id] = std::move(rules);
        current_rule[row->id] = nullptr;
    }
    if (acts_read == ReadResult::kRead) actions[row->id] = std::move(acts);
}

std::size_t DynamicConfig::RowCount() const {
    std::lock_guard<std::mutex> lock(check_mutex_);
    return rows.size();
}

std::string DynamicConfig::RunCheck() {
    std::vector<Command> commands;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(check_mutex_);
        trq::PrintLine("DynamicConfig " + std::to_string(data_id) + " runcheck");
        if (!device_row) return std::string();
        // No rule: the styled text of JSON's null, without building a writer
        // for it at every round.
        if (rows.empty()) return "null\n";
        Json::Value result;
        for (const auto& row : rows) result.append(CheckRow(*row, commands));
        text = result.toStyledString();
    }
    for (Command& command : commands)
        services_->RunCommand(
            [services = services_, command = std::move(command)] { Send(*services, command); });
    return text;
}

Json::Value DynamicConfig::CheckRow(const device_dynamic_config& row, std::vector<Command>& commands) {
    std::string script = row.dc_script;
    trq::PrintLine("dc_script " + script);
    std::vector<DcVariable> refs;
    if (auto it = variables.find(row.id); it != variables.end()) refs = it->second;
    Json::Value element(Json::objectValue);
    element["name"] = row.dc_name;

    try {
        for (const DcVariable& ref : refs) {
            const float v = services_->GetValue(ref.data_id, ref.key);
            if (!std::isfinite(v)) {
                // A failed sensor must not count as 0: that could switch a relay.
                SetError(element, "失败:" + ref.token + "数据无效");
                trq::PrintLine("append tValue 3 ");
                return element;
            }
            ReplaceAll(script, ref.token, trq::linkage::SubstituteText(v));
        }
        trq::PrintLine("dc script:" + script);

        trq::CalcVariableList names;
        trq::CalcTree* tree = trq::Calculator::Compile(script.data(), script.size(), names, nullptr);
        if (!tree) {
            SetError(element, "生成计算器失败:" + script);
            trq::PrintLine("append tValue 0 ");
            trq::Calculator::Free(nullptr, &names);
            return element;
        }
        const float r = trq::Calculator::Evaluate(tree);
        trq::Calculator::Free(tree, &names);
        if (std::isnan(r)) {
            SetError(element, "计算错误:" + script);
            trq::PrintLine("append tValue 2 ");
            return element;
        }
        trq::PrintLine(" ret is " + Text(r));

        RunActions(row.id, r, commands);
        ApplyAlertRules(row.id, r, element);
        trq::PrintLine("append tValue 1");
    } catch (const std::exception& e) {
        // A value lookup that finds nothing throws std::out_of_range; anything
        // else a device throws is reported the same way, never past the check.
        SetError(element, std::string("失败:") + e.what());
        trq::PrintLine("append tValue 3 ");
    }
    return element;
}

void DynamicConfig::RunActions(std::uint32_t id, float r, std::vector<Command>& commands) {
    auto it = actions.find(id);
    if (it == actions.end()) return;
    for (DcAction& a : it->second) {
        trq::PrintLine(" ret " + Text(r) + " vs " + Text(a.comparevalue));
        if (!ConditionHolds(a.operator_, r, a.comparevalue)) {
            a.fired = false;
            continue;
        }
        trq::PrintLine("hit");
        if (a.fired) continue;
        a.fired = true;

        Command command{a.deviceid, 320, std::string(), a.cmdparam};
        if (!a.cmdparam.empty() || services_->BMode() != 1) {
            Json::Value object(Json::objectValue);
            object["signal_id"] = a.cmdid;
            object["SetValue"] = a.cmdparam;
            command.input = object.toStyledString();
            if (!a.cmdparam.empty()) command.code = 310;
        } else {
            command.input = a.cmdid;
        }
        commands.push_back(std::move(command));
        // At most one command per row and check; later actions wait.
        break;
    }
}

bool DynamicConfig::Raise(DcAlertRule& rule) {
    const int stored =
        Database().AddAlert(data_id, rule.level, rule.signal_name, rule.signal_id, rule.msg, 1);
    if (!stored) {
        // Not taken as stored: the rule stays pending and is tried again.
        trq::PrintLine("DynamicConfig " + std::to_string(data_id) + " add alert failed level:" +
                       std::to_string(rule.level) + " signal_id:" + rule.signal_id);
        return false;
    }
    rule.raised = true;
    rule.restoring = false;
    return true;
}

void DynamicConfig::ApplyAlertRules(std::uint32_t id, float r, Json::Value& element) {
    auto it = alert_rules.find(id);
    if (it == alert_rules.end() || it->second.empty()) {
        element["value"] = static_cast<double>(r);
        element["level"] = 0;
        return;
    }
    std::vector<DcAlertRule>& rules = it->second;
    DcAlertRule*& current = current_rule[id];
    if (!current) current = OpenRule(rules);

    DcAlertRule* h = nullptr;
    for (DcAlertRule& rule : rules) {
        if (ConditionHolds(rule.op, r, rule.value)) {
            h = &rule;
            break;
        }
    }
    if (!h) return;
    element["value"] = h->msg;
    element["level"] = h->level;

    const long long now = NowSeconds();
    if (h == current) {
        // A raise that failed with no begin delay is retried at once.
        if (h->level != 0 && !h->raised && (h->time == 0 || now - since[id] >= h->time)) Raise(*h);
        return;
    }
    if (current && current->level != 0 && current->raised && !Leave(id, *current, now)) return;
    if (h->level != 0) {
        h->raised = false;
        since[id] = now;
        if (h->time == 0) Raise(*h);
    }
    current = h;
}

// Alarms left open by an earlier rule set (or process) are taken over: the
// last rule in list order with an open alarm, or null.
DcAlertRule* DynamicConfig::OpenRule(std::vector<DcAlertRule>& rules) {
    DcAlertRule* open = nullptr;
    for (DcAlertRule& rule : rules) {
        if (rule.level > 0 && Database().HasAlert(data_id, rule.level, rule.signal_id, 1)) {
            open = &rule;
            rule.raised = true;
        }
    }
    return open;
}

// Another rule holds while c's alarm is raised: whether c's alarm has ended
// (its end delay started at the first such check, then over and stored).
bool DynamicConfig::Leave(std::uint32_t id, DcAlertRule& c, long long now) {
    if (!c.restoring) {
        c.restoring = true;
        since[id] = now;
        return false;
    }
    if (now - since[id] < c.restore_time) return false;
    trq::PrintLine("vemko restore alert " + std::to_string(data_id) + " level:" + std::to_string(c.level) +
                   " signal_id:" + c.signal_id);
    if (!Database().RestoreAlert(data_id, c.level, c.signal_id, 1)) {
        // Still open in the database: stay in the end delay and try again.
        trq::PrintLine("DynamicConfig " + std::to_string(data_id) + " restore alert failed level:" +
                       std::to_string(c.level) + " signal_id:" + c.signal_id);
        return false;
    }
    return true;
}

void DynamicConfig::Send(LinkageServices& services, const Command& command) {
    trq::PrintLine("before deviceiocontrol");
    int result = -1;
    if (std::shared_ptr<TRQDeviceIoControl> control = services.DeviceControl()) {
        char out[4] = {0, 0, 0, 0};
        int returned = 0;
        try {
            result = control->DeviceIoControl(static_cast<unsigned>(command.deviceid), command.code,
                                              command.input.data(), static_cast<int>(command.input.size()),
                                              out, 4, returned);
        } catch (const std::exception& e) {
            trq::PrintLine(std::string("DynamicConfig command exception: ") + e.what());
            result = -1;
        }
    }
    if (result < 0) {
        trq::PrintLine("call " + std::to_string(command.deviceid) + " action:" +
                       std::to_string(command.code) + " cmd_para:" + command.cmdparam + " failed");
    }
}
