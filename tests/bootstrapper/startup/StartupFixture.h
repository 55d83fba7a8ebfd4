// A worker made of the scripted fakes with a scripted start-up context, its log lines and its posted errors.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrapper/errors/FakeErrorTexts.h"
#include "bootstrapper/startup/FakeStartupContext.h"
#include "bootstrapper/worker/Bootstrap.h"
#include "bootstrapper/worker/FakeWorker.h"
#include "foundation/log/Log.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace testing_support {

// The controller as the error screen sees it: the posted error, keep-hidden and worker-done.
class StartupController : public Bootstrapper::ControllerPort {
public:
    // Keeps a reference, so the script has to outlive the controller.
    explicit StartupController(WorkerScript& s) : m_s(s) {}
    // The quit request is read from the script each time, so a test decides through m_j.quit
    // whether the main loop runs.
    bool IsQuitRequested() const override { return m_s.quit.load(); }
    void SetProgress(int32_t, double) override {}
    // Writes the code to the journal, where its order among the other steps can be checked, and
    // keeps the details. A second error overwrites the first. The strings have no lock, so read
    // them once the worker has finished.
    void PostError(const std::string& code, const std::string& text, bool isNative) override {
        m_s.Call("PostError " + code);
        displayCode = code;
        message = text;
        native = isNative;
    }
    void SetWorkerDone() override {
        m_s.Call("SetWorkerDone");
        done = true;
    }
    void SetKeepHidden() override {
        m_s.Call("SetKeepHidden");
        keepHidden = true;
    }

    std::string displayCode;
    std::string message;
    bool native = false;
    // Atomic because the worker may set these from its own thread.
    std::atomic<bool> done{false};
    std::atomic<bool> keepHidden{false};

private:
    WorkerScript& m_s;
};

// The scripts m_j and m_s hold what the fakes answer. A test changes them, makes a worker, runs it
// and then reads the journal, the log lines and the controller.
class StartupFixture : public ::testing::Test {
protected:
    // The defaults put the setup product folder below the base folder. These are paths only;
    // nothing is created here.
    void SetUp() override {
        m_j.baseFolder = m_root / "Games/Quillmarch";
        m_j.setupProductFolder = m_root / "Games/Quillmarch/Setup/quillmarch";
        m_j.setupExecutablePath = m_root / "Games/Quillmarch/Setup/quillmarch/Quillmarch Setup";
        m_j.executableFolder = m_root / "Downloads";
        m_j.quit = true;  // the main loop ends at once unless a test wants its states
    }
    void TearDown() override {
        // The worker goes first, since it uses the other members and its destructor waits for its
        // thread. The registry is static, so it is cleared to keep codes from reaching the next
        // test.
        m_worker.reset();
        Bootstrapper::ErrorCodeRegistry::Clear();
    }

    // Gives a fresh worker and ends the previous one, so references from an earlier Make are no
    // longer valid. One fake object stands behind all the service interfaces except the context
    // and the texts.
    Bootstrapper::Bootstrap& Make() {
        Bootstrapper::WorkerServices services;
        services.permissions = &m_services;
        services.security = &m_services;
        services.regions = &m_services;
        services.settings = &m_services;
        services.restart = &m_services;
        services.startup = &m_services;
        services.strings = &m_services;
        services.environment = &m_services;
        services.startupContext = &m_context;
        services.errorTexts = m_texts;
        // Without this the new worker would be built while the old one still exists.
        m_worker.reset();
        m_worker = std::make_unique<Bootstrapper::Bootstrap>(&m_controller, m_factory, services);
        return *m_worker;
    }
    // Returns the current worker if there is one, otherwise makes it.
    Bootstrapper::Bootstrap& Worker() { return m_worker ? *m_worker : Make(); }

    std::vector<std::string> Lines() { return m_log.Messages(); }
    // Compares whole lines, so a trailing space counts.
    bool Logged(const std::string& line) {
        for (const std::string& l : Lines()) {
            if (l == line) return true;
        }
        return false;
    }
    // The journal entries that start with one of the prefixes, in order.
    std::vector<std::string> Journal(const std::vector<std::string>& prefixes) {
        std::vector<std::string> out;
        for (const std::string& entry : m_j.Journal()) {
            for (const std::string& prefix : prefixes) {
                if (entry.rfind(prefix, 0) == 0) {
                    out.push_back(entry);
                    // An entry that matches several prefixes is listed once.
                    break;
                }
            }
        }
        return out;
    }

    // Members are destroyed in reverse order. The scripts therefore stand before the fakes that
    // refer to them, and the worker after everything it is given.
    TempDir m_root;
    WorkerScript m_j;
    StartupScript m_s;
    FakeFactory m_factory{m_j};
    FakeServices m_services{m_j};
    FakeStartupContext m_context{m_j, m_s};
    StartupController m_controller{m_j};
    std::shared_ptr<FakeErrorTexts> m_texts = std::make_shared<FakeErrorTexts>();
    std::unique_ptr<Bootstrapper::Bootstrap> m_worker;
    LogCapture m_log;
};

}  // namespace testing_support
