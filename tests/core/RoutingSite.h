// What the routing and DI/AI delivery tests share: Modbus request frames and
// the DI and AI test driver plug-ins in the site's plug-in folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ChunkRouter.h"
#include "core/DriverManager.h"

namespace trq::test {

// A read request to the address, with its CRC.
inline std::vector<unsigned char> ModbusRequest(unsigned char address) {
    std::vector<unsigned char> f = {address, 0x03, 0x00, 0x00, 0x00, 0x01};
    const std::uint16_t crc = ChunkRouter::ModbusCrc16(f.data(), static_cast<int>(f.size()));
    f.push_back(static_cast<unsigned char>(crc >> 8));
    f.push_back(static_cast<unsigned char>(crc & 0xFF));
    return f;
}

// Models "test-di" and "test-ai", next to what the site already has.
inline void InstallDiAiPlugins() {
    std::filesystem::copy_file(std::string(TEST_PLUGIN_DIR) + "/plugin_di.so", "DIPlugins/di.so");
    std::filesystem::copy_file(std::string(TEST_PLUGIN_DIR) + "/plugin_ai.so", "AIPlugins/ai.so");
}

}  // namespace trq::test
