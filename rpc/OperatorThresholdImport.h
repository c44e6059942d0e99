// The operator threshold import (box action 108): joins the operator's
// option dictionary with the site unit's configuration instance and stores,
// per device, the options each of its signals uses as its threshold setting.
//
// Not thread-safe: the RPC handler calls both operations under its
// box_mutex_ (the constructor's load before the server serves).
#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <pugixml.hpp>
#include <string>

#include "rpc/DaemonParts.h"

namespace trq::rpc {

// What the import uses of the rest of the daemon.
struct OperatorImportServices {
    std::function<std::string(const std::string& key)> config_key;              // "config" table
    std::function<bool(const std::string& key, std::string& value)> cache_get;  // false: absent
    std::function<bool(const std::string& key, const std::string& value, unsigned expiry)> cache_set_text;
    std::function<int(const std::string& device_id, const std::string& setting)> update_device_threshold;
    std::string folder;  // the operator's files: folder + unit id + "/" + file name
};

// Start-up's database and cache, and the folder of the parts' option
// operator_config_path (wired with the other parts in ProcessRpcServices.cpp,
// so the import builds alone).
OperatorImportServices ProcessOperatorImportServices(const DaemonParts& parts);

class OperatorThresholdImport {
  public:
    explicit OperatorThresholdImport(OperatorImportServices services);

    // 0 loaded or unchanged, -1 file unreadable (or the "SUId" key names no
    // plain folder), -2 text not XML. The dictionary is parsed again only
    // when its text has changed.
    int LoadStdSPConfigOptionDic();

    // Action 108: 0 done, -1 no instance (neither pending in the cache nor a
    // loadable file). A device none of whose signals matched keeps its
    // setting.
    int ImportThresholds();

  private:
    bool LoadInstance(Json::Value& instance);
    Json::Value DeviceResult(const Json::Value& signals) const;
    pugi::xml_node FindSignal(const std::string& spid) const;
    static bool AddOption(const pugi::xml_node& signal, const std::string& spid, const std::string& option_id,
                          Json::Value& result);

    OperatorImportServices services_;
    pugi::xml_document option_dic_;
    std::map<std::string, pugi::xml_node> signal_nodes_;  // SPID -> its Signal element in option_dic_
    std::string option_dic_text_;
};

}  // namespace trq::rpc
