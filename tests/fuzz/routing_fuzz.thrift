drivers/huxapi/HUXApiCall.thrift
