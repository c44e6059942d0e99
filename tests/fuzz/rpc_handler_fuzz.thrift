rpc/ApiCall.thrift
