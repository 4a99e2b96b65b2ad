// The inside of a Session, shared by the files that implement it.
#pragma once

#include "host/app/project.h"
#include "host/host_settings.h"
#include "io/output_set.h"
#include "session/session.h"

#include <chrono>
#include <map>
#include <mutex>

namespace vantrel::session {

// The group that holds the nodes of a session: it hears of every parameter
// change of its children (the revision) and of the progress they post.
class SessionNodes : public trBase {
public:
    std::function<void(trBase*, int)> onProgress;
    std::atomic<uint64_t> revision{0};

    void OnChildProgress(trBase* child, int permille) override {
        if (onProgress)
            onProgress(child, permille);
    }
    void OnChildParamChanged(trBase*, int, trWho) override { ++revision; }
};

struct Session::State {
    Options options;
    RunSettings run;
    const host::ClassRegistry* classes = nullptr;
    std::atomic<bool> ownAbort{false};
    std::atomic<bool>* abortFlag = nullptr;
    std::atomic<bool> isRunning{false};

    // The group outlives the network's nodes, which refer to it.
    SessionNodes group;
    std::unique_ptr<host::Network> network;
    InputInfo input;
    uint64_t savedRevision = 0;

    // A node that reads assignments: constructed once, asked no update.
    std::unique_ptr<host::Network> scratchNetwork;
    trBase* scratch = nullptr;

    // The outputs of a run, from prepareOutputs to writeOutputs.
    std::unique_ptr<OutputSet> outputs;
    std::string outputFolder;
    bool outputsBegun = false;

    // Wall seconds of the phases of the last network and its run, in their
    // order ("reading", "sampling", "eroding"), for the run's record.
    std::vector<std::pair<std::string, double>> phaseSeconds;
    std::string openPhase; // the phase going on; empty: none
    std::chrono::steady_clock::time_point openPhaseStart;
    void startPhase(const std::string& name); // ends the one going on; empty: ends it only

    // ---- the log of a call: staged names shown where they will be, the
    // phase lines of a run, and the lines to the call's sink. The sinks are
    // called outside routeMutex, one call at a time (a sink that logs in
    // turn, on its own thread, comes back in).
    std::mutex routeMutex;
    std::recursive_mutex sinkMutex;
    std::vector<std::pair<std::string, std::string>> renames; // staged, final
    std::function<void(trMessageKind, std::string_view)> logSink;
    trMessageSink previousSink;
    bool abortLogged = false;
    bool runStarted = false;
    Phase phase = Phase::Sampling;
    std::string runTitle;
    std::chrono::steady_clock::time_point phaseStart;
    std::function<void(const Progress&)> progressSink;
    // While the files of a set are written: the node's lines of the images
    // it could not write, held as failures of the set (file, reason) rather
    // than logged, so that the set's failure names each reason once.
    bool holdingWriteFailures = false;
    std::vector<std::pair<std::string, std::string>> heldWriteFailures;

    trBase* vantrel() const;
    trBase* find(const std::string& id) const;
    // The scratch node, made on first use.
    trBase* scratchNode(Status& status);
    void adopt(trBase* node) { node->SetParent(&group); }
    void route(trMessageKind kind, std::string text);
    void progress(trBase* child, int permille);
};

// The saved parameters of a node whose values differ from a new node's of
// its class (placed by the user), in declaration order.
std::vector<std::pair<std::string, std::string>>
differingFromNewNode(const host::ClassRegistry& classes, const host::Network& network,
                     trBase* node);

// The record of the run that the network has just made with node (see
// session/run_record.h), but for the time of writing its outputs; the
// input's checksum is stopped by cancel.
struct RunRecord;
RunRecord describeRun(Session::State& state, trBase* node, const std::atomic<bool>* cancel);

// Whether the Vantrel nodes of the project at path would fit in the
// machine's memory; refused naming the file when not.
Status projectFitsInMemory(const std::string& path);

// Routes the host log through the state while it lives.
class CallRouting {
public:
    CallRouting(Session::State& state, const RunSinks& sinks);
    ~CallRouting();
    CallRouting(const CallRouting&) = delete;
    CallRouting& operator=(const CallRouting&) = delete;

private:
    Session::State& state;
};

// Host settings for the duration of a scope (the update host of a node that
// is to ask nothing).
class NoUpdateCheck {
public:
    NoUpdateCheck() : saved(trSettings().updateHost) { trSettings().updateHost.clear(); }
    ~NoUpdateCheck() { trSettings().updateHost = saved; }
    NoUpdateCheck(const NoUpdateCheck&) = delete;
    NoUpdateCheck& operator=(const NoUpdateCheck&) = delete;

private:
    std::string saved;
};

} // namespace vantrel::session
