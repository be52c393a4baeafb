#pragma once

#include "GtiStandInTree.h"
#include "kxemu/emu/ti_emu/GtiWrapper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// A ccs_base tree with the support library and one driver copy, and wrappers over it.
class GtiWrapperFixture : public testing::Test
{
protected:
    static constexpr const char* kDriver = "tixds560c28x";
    static constexpr const char* kSettings = R"({"params":{"core":"xds2xx/c28xx_cpu1"},"driver":"tixds560c28x"})";

    // Installs the `variant` of the stand-in as the driver; before anything loads it (a loaded path keeps
    // its object).
    void useDriver(const std::string& variant)
    {
        tree.addSupportLibrary();
        tree.addDriver(std::string("lib") + kDriver + ".so", variant);
        boardFile = tree.writeFile("board.ccxml", "<?xml version=\"1.0\"?>\n<configurations/>\n");
    }

    void SetUp() override { useDriver("full"); }
    void TearDown() override { GtiWrapper::setStatusCallback(nullptr, nullptr); }

    std::unique_ptr<GtiWrapper> makeWrapper()
    {
        return std::make_unique<GtiWrapper>(tree.uscifDir(), tree.driversDir(), tree.commonBinDir());
    }

    std::unique_ptr<GtiWrapper> loaded()
    {
        auto wrapper = makeWrapper();
        EXPECT_TRUE(wrapper->loadDriver(kDriver)) << wrapper->lastError();
        return wrapper;
    }

    std::unique_ptr<GtiWrapper> initialised()
    {
        auto wrapper = loaded();
        EXPECT_TRUE(wrapper->initDriver(boardFile, kSettings, true)) << wrapper->lastError();
        return wrapper;
    }

    GtiStandInTree tree;
    std::string boardFile;
};
