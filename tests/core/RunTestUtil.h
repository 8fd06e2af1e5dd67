#pragma once
// A run driven as the window drives it, without a window: the main loop it posts to, the boxes
// it shows, a source and a settings folder; no worker may outlive the loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "TestSupport.h"
#include "engine/FTP_Thread.h"
#include "platform/Application.h"
#include "platform/MainThread.h"
#include "platform/MessageBoxes.h"

namespace runtest {

template <class Base = ::testing::Test>
class RunFixture : public Base {
protected:
    void SetUp() override {
        // A run enters its source folder; the temp folder goes when the test ends.
        ASSERT_EQ(::chdir("/"), 0);
        platform::TerminateFlag() = false;
        platform::SetBoxes(&boxes);
    }
    void TearDown() override {
        platform::SetBoxes(nullptr);
        platform::TerminateFlag() = false;
        // Stopped workers end within a second; none may outlive the loop they post to.
        testsupport::WaitFor(
            [&] {
                loop.ProcessPending();
                return TFTransfer_Thread::LiveWorkers() == 0;
            },
            std::chrono::seconds(30));
    }

    platform::RecordingBoxes boxes;
    platform::EventLoop loop;
    testsupport::TempDir src, cfg;
};

}  // namespace runtest
