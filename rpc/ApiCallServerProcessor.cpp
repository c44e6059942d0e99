/*
 * Prints a line or two per call, then passes the protocols, name and sequence id unchanged to the
 * generated base, whose result is returned.
 */
#include "rpc/ApiCallServerProcessor.h"

#include "base/PrintLine.h"

namespace trq::rpc {

ApiCallServerProcessor::ApiCallServerProcessor(std::shared_ptr<trq_api::ApiCallIf> iface)
    : ApiCallProcessor(std::move(iface)) {}

bool ApiCallServerProcessor::dispatchCall(apache::thrift::protocol::TProtocol* iprot,
                                          apache::thrift::protocol::TProtocol* oprot,
                                          const std::string& fname, std::int32_t seqid, void* callContext) {
    PrintLine("ApiCallProcessor");
    // Extra text only: the call is dispatched below like the others.
    if (fname == "DeviceIoControl") PrintLine("hello");
    return ApiCallProcessor::dispatchCall(iprot, oprot, fname, seqid, callContext);
}

}  // namespace trq::rpc
