#pragma once

#include "GtiStandInTree.h"
#include "TiEmuTempDirectory.h"
#include "kxemu/emu/ti_emu/TiEmuAdapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Adapters of a ccs_base tree that holds stand-in drivers under TI's driver names, with TMPDIR a directory
// of the test. The plug-in's process-wide settings point at the tree and are reset after each test.
class TiEmuAdapterFixture : public testing::Test
{
protected:
    struct Destroy
    {
        void operator()(TiEmuAdapter* adapter) const { adapter->destroy(); }
    };
    using Adapter = std::unique_ptr<TiEmuAdapter, Destroy>;

    static constexpr const char* kDelfino3OnXds110 = R"(xds:{"adapter":"XDS110:L1234","target":"Delfino3"})";

    void SetUp() override
    {
        tree.addSupportLibrary();
        for (const char* driver : {"libtixds28x.so", "libtixds560c28x.so", "libtixds510c29x.so", "libtixds510sec_ap.so",
                                   "libtixds510cortexm.so", "libdriver_a.so", "libdriver_b.so"})
            tree.addDriver(driver);
        resetStaticState();
        TiEmuAdapter::setStaticParameter("root_dir", tree.root().string());
    }

    void TearDown() override { resetStaticState(); }

    static void resetStaticState()
    {
        TiEmuAdapter::setStaticParameter("root_dir", "");
        TiEmuAdapter::mUscifDir.clear();
        TiEmuAdapter::mDriversDir.clear();
        TiEmuAdapter::mCommonBinDir.clear();
        TiEmuAdapter::mConfigFileName.clear();
        TiEmuAdapter::mDefaultConfig = {};
        TiEmuAdapter::mConfigMap.clear();
        TiEmuAdapter::mDetectedPorts.clear();
        TiEmuAdapter::mXds110AutoUpdateEnabled = true;
    }

    static Adapter make(const std::string& channel) { return Adapter(new TiEmuAdapter(channel)); }

    // An adapter connected to a Delfino3 through an XDS110: one core (tixds28x).
    Adapter connected(const std::string& channel = kDelfino3OnXds110)
    {
        Adapter adapter = make(channel);
        EXPECT_TRUE(adapter->connect(false)) << errorOf(*adapter);
        return adapter;
    }

    static std::string errorOf(TiEmuAdapter& adapter)
    {
        std::string text;
        int detail = -1;
        adapter.getErrorDescription(12345, text, &detail);
        EXPECT_EQ(detail, 0);
        return text;
    }

    // The names of the stand-in's calls of one entry, or of all calls, in order.
    std::vector<std::string> callNames() const
    {
        std::vector<std::string> names;
        for (const auto& call : tree.calls())
            names.emplace_back(call["call"].GetString());
        return names;
    }

    // The stand-in trees and TMPDIR: the tree is made first, outside the test's temporary directory.
    GtiStandInTree tree;
    TiEmuTempDirectory temporary;
};
