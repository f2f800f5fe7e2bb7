// The live monitor's loop: its settings, then the endless capture loop with
// its sweep schedule, its back-off on failing dispatch calls, the capture
// reopened when the interface comes back (live_capture.h), its reports of
// packets the capture dropped and its heartbeat (heartbeat.h).
#ifndef SURGEWATCH_MONITOR_LOOP_H
#define SURGEWATCH_MONITOR_LOOP_H

#include <pcap/pcap.h>

#include <chrono>
#include <string>

// Capture failures of the monitor's loop. The first of a run is reported
// at once; while they go on (the interface is gone, say) the loop waits
// before the next attempt, from 10 ms doubling to 1 s, and the report is
// repeated at most once a minute, so a lost interface neither floods the
// system log nor spins a processor. A dispatch call that succeeds ends the
// run.
class DispatchFailures {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirstWait{10};
    static constexpr std::chrono::milliseconds kLongestWait{1000};
    static constexpr std::chrono::seconds kRepeatReport{60};

    // A dispatch call on `handle` answered `status` at `now`. An error
    // starts or continues a run of failures, with pauses between attempts;
    // packets end the run. A read that answers 0 (timed out empty; a failed
    // capture answers that between its errors) says nothing either way. A
    // capture's failures are reported at most once a minute, across runs:
    // a capture that has just failed may still hand over the frames of its
    // last block before failing again, which is the same outage.
    void dispatched(int status, pcap_t* handle, Clock::time_point now);
    // The capture was opened anew: the run is over, and the new capture's
    // first failure is reported at once.
    void reopened() {
        failing_ = false;
        reported_ = false;
    }
    // While failing, how long to wait before the next attempt.
    bool failing() const { return failing_; }
    std::chrono::milliseconds wait() const { return wait_; }

private:
    void failed(pcap_t* handle, Clock::time_point now);

    bool failing_ = false;
    bool reported_ = false;  // a failure of this capture was reported
    Clock::time_point lastReport_;
    std::chrono::milliseconds wait_{0};
};

// Attempts to reopen a failed capture, made after each pause of
// DispatchFailures. An interface that is simply not back (absent, or not
// up yet) is tried at every one; one that is there but cannot be used
// (another link type, a filter that no longer compiles on it, an open that
// fails) only every kUnusableRetry: each attempt activates, and tears down,
// a ring of the kernel buffer's size. Why it cannot be used is told once
// per outage, which ends when the capture is reopened.
class ReopenAttempts {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kUnusableRetry{10};

    // Whether to try at `now`.
    bool due(Clock::time_point now) const { return !waiting_ || now >= next_; }
    // The attempt at `now` failed; `why` is empty when the interface is not
    // back, else why it cannot be used. Answers whether to tell `why`: the
    // first reason of the outage.
    bool failed(const std::string& why, Clock::time_point now);
    // The capture was reopened: the outage is over.
    void reopened() {
        waiting_ = false;
        told_ = false;
    }

private:
    bool waiting_ = false;  // until next_, after an unusable interface
    bool told_ = false;     // a reason was told in this outage
    Clock::time_point next_;
};

// The monitor's main routine: answers -1 after a start-up failure (a bad
// setting included), and never returns otherwise.
int monitorMain(int argc, char** argv);

#endif
