// Loading driver plug-ins from the folders of the working directory.
#include <gtest/gtest.h>

#include <memory>

#include "base/LogTopics.h"
#include "core/PluginRegistry.h"
#include "tests/core/PluginFixture.h"

namespace {

// Each test installs built plug-ins under names of its choice, loads them through a PluginRegistry
// and compares the registry's tables and the captured output. A library with get_providers adds
// models to the table of the provider class it is loaded for and itself to ProviderLibraries,
// while one that offers just Query goes to QueryLibraries. LiveDevices and Tag ask the loaded code
// itself, which shows leaked devices and which library a provider came from. Keys keeps the
// table's iteration order, so expected lists with several names are written sorted.
template <typename Table>
std::vector<std::string> Keys(const Table& t) {
    std::vector<std::string> k;
    for (const auto& e : t) k.push_back(e.first);
    return k;
}

using Names = std::vector<std::string>;

class PluginRegistryTest : public PluginDirTest {
  protected:
    void TearDown() override {
        // The switch is global to the process; left on, it would put driver log lines into the
        // output that QuietWithoutTheLogSwitch expects to be empty.
        trq::SetLogOn(trq::LogTopic::kDriver, false);
        PluginDirTest::TearDown();
    }

    // The live device count of a loaded provider library.
    static int LiveDevices(PluginRegistry& r, const std::string& name) {
        // at() throws for a library that is not loaded, and -1 marks a missing export so that it
        // cannot pass for a count of zero.
        auto fn = r.ProviderLibraries().at(name)->GetFunction<int (*)()>("live_devices");
        return fn ? fn() : -1;
    }

    // What I/O-control code 100 answers on a device of the provider: tells
    // which library the provider came from.
    template <typename P>
    static int Tag(const std::shared_ptr<P>& provider) {
        // create() hands over ownership, so the device is deleted on return and does not disturb a
        // later LiveDevices count.
        std::unique_ptr<TRQVDevice> d(provider->create());
        int ret = 0;
        return d->DeviceIoControl(100, nullptr, 0, nullptr, 0, ret);
    }
};

TEST_F(PluginRegistryTest, LoadsEveryFolderAndSkipsBadLibraries) {
    Install("plugin_di", "DIPlugins", "di.so");
    Install("plugin_ai", "AIPlugins", "ai.so");
    Install("plugin_sp", "SPPlugins", "sp.so");
    Install("plugin_query", "SPPlugins", "Legacy.so");
    Install("plugin_nosymbol", "SPPlugins", "nosym.so");
    // This file cannot be opened as a library at all, whereas nosym.so opens but has neither of
    // the symbols looked for.
    Install("not_a_library", "SPPlugins", "junk.so");
    Install("plugin_socket", "SocketPlugins", "socket.so");
    WriteFile("SPPlugins/readme.txt", "not a plug-in");
    trq::SetLogOn(trq::LogTopic::kDriver, true);

    PluginRegistry r;
    Captured cap;
    r.LoadDriverPlugins();
    cap.Stop();

    // Model keys are the devices' model texts in lower case.
    EXPECT_EQ(Names{"test-di"}, Keys(r.DiProviders()));
    EXPECT_EQ(Names{"test-ai"}, Keys(r.AiProviders()));
    EXPECT_EQ(Names{"test-sp"}, Keys(r.SpProviders()));
    EXPECT_EQ(Names{"test-socket"}, Keys(r.SocketProviders()));
    EXPECT_EQ((Names{"ai", "di", "socket", "sp"}), Keys(r.ProviderLibraries()));
    // The key is in lower case, while the error text below keeps the file's spelling, "Legacy".
    EXPECT_EQ(Names{"legacy"}, Keys(r.QueryLibraries()));
    EXPECT_EQ(0u, r.SpProviders().count("Test-SP"));

    // The bad files were reported and skipped, and loading went on.
    EXPECT_NE(std::string::npos,
              cap.err.find("Failed to load library \"./SPPlugins/junk.so\". OS returned error: \""))
        << cap.err;
    // Legacy.so and nosym.so both lack get_providers, but just nosym.so lacks Query too. junk.so
    // adds to neither count because it fails before the symbol lookup.
    EXPECT_EQ(2, Count(cap.err, "Library symbol \"get_providers\" not found.\n"));
    EXPECT_EQ(1, Count(cap.err, "Library symbol \"Query\" not found.\n"));
    EXPECT_EQ(1,
              Count(cap.err,
                    "Failed to initialize plugin \"Legacy\": pluma_connect or connect function not found\n"));
    EXPECT_EQ(1,
              Count(cap.err,
                    "Failed to initialize plugin \"nosym\": pluma_connect or connect function not found\n"));
    EXPECT_EQ(0, Count(cap.err, "readme"));

    // The driver log lines.
    for (const char* line :
         {"before load ./SPPlugins/sp.so\n", "load 1 ./SPPlugins/sp.so\n", "load 2 ./SPPlugins/sp.so\n",
          "Driver sp is loaded successfully\n", "Driver socket is loaded successfully\n",
          "before load ./SPPlugins/Legacy.so\n", "ALBA Driver legacy is loaded successfully\n",
          "before load ./SPPlugins/junk.so\n"}) {
        EXPECT_EQ(1, Count(cap.out, line)) << line << cap.out;
    }
    // junk.so has a "before load" line but no "load 1", as opening it failed between the two.
    EXPECT_EQ(0, Count(cap.out, "load 1 ./SPPlugins/junk.so"));

    // The sample devices were deleted; providers make working devices.
    for (const char* lib : {"di", "ai", "sp", "socket"}) EXPECT_EQ(0, LiveDevices(r, lib)) << lib;
    std::shared_ptr<TRQDIDevice> di(r.DiProviders().at("test-di")->create());
    EXPECT_EQ(11, di->UpdateDiState('1', true));
    std::shared_ptr<TRQAIDevice> ai(r.AiProviders().at("test-ai")->create());
    EXPECT_FLOAT_EQ(12.5f, ai->UpdateAiValue(125));
    std::shared_ptr<TRQSocketDevice> sock(r.SocketProviders().at("test-socket")->create());
    EXPECT_EQ(7, sock->Poll());
    // The device made above is the one live object; resetting its pointer runs the destructor
    // inside the library and brings the count back to 0.
    EXPECT_EQ(1, LiveDevices(r, "di"));
    di.reset();
    ai.reset();
    sock.reset();
    EXPECT_EQ(0, LiveDevices(r, "di"));
}

TEST_F(PluginRegistryTest, QuietWithoutTheLogSwitch) {
    Install("plugin_sp", "SPPlugins", "sp.so");
    Install("plugin_query", "SPPlugins", "legacy.so");
    PluginRegistry r;
    Captured cap;
    r.LoadFolder<TRQSPDeviceProvider>("./SPPlugins");
    cap.Stop();
    EXPECT_EQ("", cap.out);
    // The missing-symbol message does not depend on the switch. Query is looked for after
    // get_providers, so a legacy library causes this line even when it loads.
    EXPECT_EQ("Library symbol \"get_providers\" not found.\n", cap.err);
    EXPECT_EQ(1u, r.QueryLibraries().count("legacy"));
}

TEST_F(PluginRegistryTest, MissingFoldersLoadNothing) {
    PluginRegistry r;
    Captured cap;
    r.LoadDriverPlugins();
    cap.Stop();
    // A folder that cannot be opened is reported and the next one is still tried, hence one line
    // for each of the four.
    EXPECT_EQ(
        "Could not open \"./DIPlugins\" directory.\nCould not open \"./AIPlugins\" directory.\n"
        "Could not open \"./SPPlugins\" directory.\nCould not open \"./SocketPlugins\" directory.\n",
        cap.err);
    EXPECT_TRUE(r.ProviderLibraries().empty() && r.QueryLibraries().empty() && r.SpProviders().empty());
}

TEST_F(PluginRegistryTest, FileNamedSoIsOpenedWithTheExtensionAdded) {
    // The folder scan accepts a file named just "so", but its path has no extension, so
    // "./SPPlugins/so" becomes "./SPPlugins/so.so", which does not exist.
    Install("plugin_sp", "SPPlugins", "so");
    PluginRegistry r;
    Captured cap;
    r.LoadFolder<TRQSPDeviceProvider>("./SPPlugins");
    cap.Stop();
    EXPECT_NE(std::string::npos, cap.err.find("Failed to load library \"./SPPlugins/so.so\"")) << cap.err;
    EXPECT_TRUE(r.ProviderLibraries().empty());
}

TEST_F(PluginRegistryTest, LibraryWithBothSymbolsIsAProviderLibrary) {
    Install("plugin_both", "SPPlugins", "both.so");
    PluginRegistry r;
    // get_providers takes precedence: once it is found, the library is not entered as a query
    // library as well.
    EXPECT_EQ(1, r.LoadProvider<TRQSPDeviceProvider>("./SPPlugins/both.so"));
    EXPECT_EQ(Names{"both-sp"}, Keys(r.SpProviders()));
    EXPECT_EQ(Names{"both"}, Keys(r.ProviderLibraries()));
    EXPECT_TRUE(r.QueryLibraries().empty());
}

TEST_F(PluginRegistryTest, NameLoadedOnceAcrossFolders) {
    Install("plugin_di", "DIPlugins", "dup.so");
    Install("plugin_sp", "SPPlugins", "dup.so");
    Install("plugin_query", "AIPlugins", "Old.so");
    Install("plugin_query", "SPPlugins", "old.so");
    PluginRegistry r;
    EXPECT_EQ(1, r.LoadProvider<TRQDIDeviceProvider>("./DIPlugins/dup.so"));
    // The plug-in name alone decides, not the folder: "dup" is already loaded from DIPlugins, so
    // the result is 0 and its SP provider is not stored.
    EXPECT_EQ(0, r.LoadProvider<TRQSPDeviceProvider>("./SPPlugins/dup.so"));
    EXPECT_TRUE(r.IsPluginLoaded("anywhere/dup.so"));
    EXPECT_TRUE(r.SpProviders().empty());
    EXPECT_EQ(Names{"test-di"}, Keys(r.DiProviders()));

    Captured cap;
    EXPECT_EQ(1, r.LoadProvider<TRQAIDeviceProvider>("./AIPlugins/Old.so"));
    // Legacy names are compared without regard to case, so "old" counts as the "Old" loaded just
    // before.
    EXPECT_EQ(0, r.LoadProvider<TRQSPDeviceProvider>("./SPPlugins/old.so"));
    cap.Stop();
    EXPECT_EQ(Names{"old"}, Keys(r.QueryLibraries()));
}

TEST_F(PluginRegistryTest, OnlyTheFoldersProviderClassIsStored) {
    Install("plugin_mixed", "DIPlugins", "mixed.so");
    PluginRegistry r;
    // The template argument picks the class to keep; the library offers providers of all four
    // classes, and the other three must leave no entry.
    r.LoadFolder<TRQDIDeviceProvider>("./DIPlugins");
    EXPECT_EQ(Names{"mixed"}, Keys(r.DiProviders()));
    EXPECT_TRUE(r.AiProviders().empty() && r.SpProviders().empty() && r.SocketProviders().empty());
    EXPECT_EQ(0, LiveDevices(r, "mixed"));  // all four samples were deleted
    EXPECT_EQ(6, Tag(r.DiProviders().at("mixed")));
}

TEST_F(PluginRegistryTest, LaterProviderTakesTheModel) {
    Install("plugin_sp", "SPPlugins", "first.so");
    Install("plugin_sp_again", "SPPlugins", "second.so");
    PluginRegistry r;
    r.LoadProvider<TRQSPDeviceProvider>("./SPPlugins/first.so");
    EXPECT_EQ(3, Tag(r.SpProviders().at("test-sp")));
    // Both libraries offer the model "test-sp". The second replaces the entry instead of adding
    // one, which shows as the tag changing from 3 to 4.
    r.LoadProvider<TRQSPDeviceProvider>("./SPPlugins/second.so");
    EXPECT_EQ(Names{"test-sp"}, Keys(r.SpProviders()));
    EXPECT_EQ(4, Tag(r.SpProviders().at("test-sp")));
}

TEST_F(PluginRegistryTest, NullProvidersAndNullDevicesAreSkipped) {
    Install("plugin_null", "SPPlugins", "null.so");
    PluginRegistry r;
    Captured cap;
    // Loading still counts as a success, because the usable provider in the same library is stored
    // under "null-sp".
    EXPECT_EQ(1, r.LoadProvider<TRQSPDeviceProvider>("./SPPlugins/null.so"));
    cap.Stop();
    EXPECT_EQ(Names{"null-sp"}, Keys(r.SpProviders()));
    EXPECT_EQ(1, Count(cap.err, "Plugin \"null\": a provider made no device, skipped"));
}

TEST_F(PluginRegistryTest, UnloadAndClearDropProvidersBeforeClosing) {
    Install("plugin_di", "DIPlugins", "di.so");
    Install("plugin_mixed", "SPPlugins", "mixed.so");
    Install("plugin_query", "SPPlugins", "legacy.so");
    PluginRegistry r;
    r.LoadProvider<TRQDIDeviceProvider>("./DIPlugins/di.so");
    r.LoadProvider<TRQSPDeviceProvider>("./SPPlugins/mixed.so");
    {
        Captured cap;
        r.LoadProvider<TRQSPDeviceProvider>("./SPPlugins/legacy.so");
    }

    // A provider's code, its destructor included, lives in the library, so the registry must
    // release the provider before it closes the library; the other way round would run unmapped
    // code.
    EXPECT_TRUE(r.UnloadPlugin("./DIPlugins/di.so"));
    EXPECT_TRUE(r.DiProviders().empty());
    EXPECT_EQ(Names{"mixed"}, Keys(r.ProviderLibraries()));
    // Unloading removes just the providers of that library; those of mixed.so stay usable.
    EXPECT_EQ(Names{"mixed"}, Keys(r.SpProviders()));
    EXPECT_FALSE(r.IsPluginLoaded("di.so"));
    EXPECT_FALSE(r.UnloadPlugin("./DIPlugins/di.so"));
    EXPECT_FALSE(r.UnloadPlugin("legacy"));  // legacy libraries are not unloaded

    // It can be loaded again after the unload.
    EXPECT_EQ(1, r.LoadProvider<TRQDIDeviceProvider>("./DIPlugins/di.so"));
    EXPECT_EQ(1u, r.DiProviders().count("test-di"));

    r.ClearProviders();
    EXPECT_TRUE(r.DiProviders().empty() && r.SpProviders().empty() && r.ProviderLibraries().empty());
    // Clearing covers provider libraries only, so the legacy one stays loaded.
    EXPECT_EQ(Names{"legacy"}, Keys(r.QueryLibraries()));
}

}  // namespace
