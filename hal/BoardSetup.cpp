/*
 * Chooses a HAL class and a board file by model name, and builds in dependency order: the GPIO
 * writer and the bus first, then the HAL that points at them. The auto-detect model scans the
 * board and returns; for other models the HAL is filled from a JSON file whose name and text are
 * echoed to out. MakeHal and SetupBoardHAL both classify through BoardHalKindOf, so the class
 * built and the path taken agree.
 */
#include "hal/BoardSetup.h"

#include <json/json.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "base/FileProblem.h"
#include "base/PrintLine.h"
#include "hal/FsuBaseHAL.h"
#include "hal/HUXRX4400HAL.h"
#include "hal/PavroHAL.h"

namespace trq {
namespace {

// A model missing from this list and from the tests in BoardHalKindOf still gets the base HAL and
// a board file of its own, but its board_name is then "ostrel_su".
const char* const kNamedOnly[] = {"alba", "alba2",  "huxrx4300", "huxwesk", "huxwesk_v1", "huxwesk_sd",
                                  "kiv",  "tolm51", "tolm52",    "brix3",   "ferra4",     "osku6"};

// setup must already hold the GPIO writer and the bus: the base constructor throws on a null
// writer, and the Pavro case dereferences i2c.
std::unique_ptr<FsuBaseHAL> MakeHal(const std::string& model, BoardSetup& setup, const BoardRoot& root,
                                    int board_version) {
    BoardHalEnv env;
    env.gpio = setup.gpio.get();
    env.board_version = board_version;
    env.root = root;
    switch (BoardHalKindOf(model)) {
        case BoardHalKind::kHUXRX4400:
            return std::make_unique<HUXRX4400HAL>(env);
        case BoardHalKind::kPavro:
            return std::make_unique<PavroHAL>(*setup.i2c, env);
        case BoardHalKind::kBaseByName:
            return std::make_unique<FsuBaseHAL>(model, env);
        case BoardHalKind::kBaseAutoDetect:
        case BoardHalKind::kBase:
            break;
    }
    return std::make_unique<FsuBaseHAL>(env);
}

}  // namespace

BoardHalKind BoardHalKindOf(const std::string& model) {
    if (model == "ostrel_su") return BoardHalKind::kBaseAutoDetect;
    if (model == "huxrx4400") return BoardHalKind::kHUXRX4400;
    if (model == "pavro") return BoardHalKind::kPavro;
    for (const char* name : kNamedOnly) {
        if (model == name) return BoardHalKind::kBaseByName;
    }
    return BoardHalKind::kBase;
}

std::string BoardFileName(const std::string& model) {
    if (model == "ostrel_su") return "";
    if (model == "huxwesk_v1" || model == "huxwesk_sd") return "huxwesk_config.json";
    return model + "_config.json";
}

BoardSetup SetupBoardHAL(std::ostream& out, const BoardRoot& board_root, const std::string& model,
                         int board_version) {
    BoardSetup setup;
    setup.gpio = std::make_unique<SPGpio>(board_root);
    setup.i2c = std::make_unique<I2cBus>(board_root);
    if (BoardHalKindOf(model) == BoardHalKind::kBaseAutoDetect) {
        setup.hal = MakeHal(model, setup, board_root, board_version);
        setup.hal->AutoDetect();
        return setup;
    }

    const std::string file = BoardFileName(model);
    setup.hal = MakeHal(model, setup, board_root, board_version);

    // A successful open need not reset errno, so it is cleared first to keep an older error out of
    // the message. It is copied at once because the output below may change it.
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    const int open_error = errno;
    out << file << std::endl;
    if (!in) {
        out << trq::JournalPriority(trq::Priority::kError) << "FSU Config file not found!" << std::endl;
        out << trq::JournalPriority(trq::Priority::kError)
            << FileProblemLine(file, "the board file of fsu_model " + model, OpenFailureReason(file, open_error))
            << std::endl;
        setup.status = 1;
        return setup;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out << text << std::endl;

    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["failIfExtra"] = true;  // text after the root is not a valid file
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        out << trq::JournalPriority(trq::Priority::kError) << "Parse FSU Config Failed!" << std::endl;
        setup.status = 1;
        return setup;
    }

    // A failed load is printed but leaves status at 0, so start-up goes on with whatever the maps
    // hold.
    if (setup.hal->LoadConfig(root) != 0) {
        out << trq::JournalPriority(trq::Priority::kError) << "Load FSU Config Failed!" << std::endl;
    } else {
        out << "Load FSU Config OK!" << std::endl;
    }
    return setup;
}

}  // namespace trq
