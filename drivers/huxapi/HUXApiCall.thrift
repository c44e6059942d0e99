// The local protocol-parsing service. For a registered device it builds the
// requests, parses the device's answers and keeps the device's values as JSON.
namespace cpp hux_api

struct GetCommandRet {
  1: i32 ret = 0,
  // The next request to write to the device; empty when there is none.
  2: binary buf
}

service HUXApiCall {
  i32 Register(1: string model, 2: i64 data_id, 3: i32 addr),
  GetCommandRet GetCommand(1: i64 data_id),
  // 1 once buf completed the answer to the last request.
  i32 Parse(1: i64 data_id, 2: binary buf),
  string GetJson(1: i64 data_id)
}
