// The service's dispatcher: the generated ApiCallProcessor with the lines the
// service prints for every call. Kept as a subclass so that regenerating the
// Thrift code keeps them.
#pragma once

#include <memory>
#include <string>

#include "ApiCall.h"

namespace trq::rpc {

class ApiCallServerProcessor : public trq_api::ApiCallProcessor {
  public:
    explicit ApiCallServerProcessor(std::shared_ptr<trq_api::ApiCallIf> iface);

  protected:
    // Prints "ApiCallProcessor" for every call, known or not, and "hello"
    // before the arguments of a DeviceIoControl call are read; then runs the
    // generated dispatch (an unknown name gets an exception reply and the
    // connection goes on).
    bool dispatchCall(apache::thrift::protocol::TProtocol* iprot, apache::thrift::protocol::TProtocol* oprot,
                      const std::string& fname, std::int32_t seqid, void* callContext) override;
};

}  // namespace trq::rpc
