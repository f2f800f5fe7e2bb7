// surgewatch-rtbh: announces a blackhole host route for a destination that
// the monitor reports flooded, through ExaBGP, which runs this program as
// one of its API processes. Alert lines arrive through a FIFO; commands go
// to ExaBGP on standard output; ExaBGP's answers and session events come
// on standard input, whose end means that ExaBGP has gone.
//
// Order of work, so that no route can outlive what this program knows:
// the state file is written before a route is announced and after it is
// withdrawn, and at start-up the routes ExaBGP still announces are
// compared with the file (see reconcile()).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exabgp.h"
#include "policy.h"
#include "state_file.h"

using namespace rtbh;

namespace {

volatile sig_atomic_t g_stop = 0;
void onStopSignal(int) { g_stop = 1; }

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Every message goes to the system log (local6); start-up faults also to
// standard error, which ExaBGP shows in its own log.
void report(int level, const std::string& text) { syslog(level, "%s", text.c_str()); }
[[noreturn]] void die(const std::string& text) {
    report(LOG_ERR, text);
    std::fprintf(stderr, "surgewatch-rtbh: %s\n", text.c_str());
    std::exit(1);
}

// Splits what a descriptor delivers into lines; a line longer than
// maxLine is dropped whole (no alert is that long).
class LineReader {
public:
    static constexpr size_t maxLine = 4096;
    // Reads what is there without blocking; false at the end of the input.
    bool fill(int fd, std::vector<std::string>& lines) {
        char chunk[16384];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            if (n == 0) return false;
            for (ssize_t i = 0; i < n; ++i) {
                if (chunk[i] == '\n') {
                    if (!overlong_) lines.push_back(pending_);
                    pending_.clear();
                    overlong_ = false;
                } else if (pending_.size() < maxLine) {
                    pending_ += chunk[i];
                } else {
                    overlong_ = true;
                }
            }
            if (static_cast<size_t>(n) < sizeof chunk) return true;
        }
    }

private:
    std::string pending_;
    bool overlong_ = false;
};

class Companion {
public:
    explicit Companion(const Config& config) : config_(config), blackholes_(config_) {}

    void start();
    void run();

private:
    void send(const std::string& command);
    void saveOrDie();
    std::string activeCount() const {
        return std::to_string(blackholes_.active().size()) + " of " +
               std::to_string(config_.maxActive) + " active";
    }
    std::string ruleCount() const {
        return std::to_string(blackholes_.rules().size()) + " of " +
               std::to_string(config_.maxActive) + " active";
    }
    // "blackhole 198.51.100.5/32", "blackhole 2001:db8::5/128", "flow rule
    // 10.1.0.1 to 198.51.100.9 udp"
    static std::string describe(const Decision& decision) {
        return decision.rule ? "flow rule " + formatRule(*decision.rule)
                             : "blackhole " + formatHost(decision.destination);
    }
    std::string dry() const { return config_.dryRun ? "Dry run: " : ""; }
    void reconcile(std::map<Address, int64_t> saved, std::map<FlowRule, int64_t> savedRules);
    void onAlertLine(const std::string& line);
    void onApiLine(const std::string& line);
    void expire();
    int openAlerts();
    void keepAlertsOpen();

    const Config& config_;
    Blackholes blackholes_;
    RepeatFilter refusals_{300, 4096};
    std::deque<std::string> unanswered_;  // commands sent, oldest first
    LineReader apiReader_;
    // The FIFO as opened, newest last: one that was replaced by name stays
    // read too, since rsyslog keeps writing into the one it holds open.
    struct AlertSource {
        int fd;
        LineReader reader;
    };
    std::deque<AlertSource> alerts_;
    std::map<std::string, bool> sessionUp_;  // by peer, once ExaBGP has said
};

void Companion::send(const std::string& command) {
    std::string line = command + "\n";
    size_t written = 0;
    while (written < line.size()) {
        ssize_t n = write(STDOUT_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("cannot write to ExaBGP: " + std::string(std::strerror(errno)));
        written += static_cast<size_t>(n);
    }
    unanswered_.push_back(command);
    // An ExaBGP that does not acknowledge (api.ack off) answers nothing:
    // only the latest commands are kept to name in a refusal.
    if (unanswered_.size() > 1000) unanswered_.pop_front();
}

void Companion::saveOrDie() {
    if (config_.dryRun) return;
    std::string error = saveState(config_.state, blackholes_.active(), blackholes_.rules());
    // Announcing what the file does not hold could leave a route that a
    // restarted program would not know to withdraw.
    if (!error.empty()) die("cannot save the state: " + error);
}

// Brings ExaBGP's routes in line with the state file: a blackhole whose
// hold ended while this program was stopped is withdrawn, one still due is
// announced (again: a restarted ExaBGP has none), and a host route that
// ExaBGP announces but the file does not hold is withdrawn. In a dry run
// nothing is due, and every route ExaBGP still announces is withdrawn.
void Companion::reconcile(std::map<Address, int64_t> saved,
                          std::map<FlowRule, int64_t> savedRules) {
    send(listCommand);
    std::set<Address> announced;
    std::set<FlowRule> announcedRules;
    bool answered = false, listed = false;
    const int64_t deadline = now() + 5;
    std::vector<std::string> lines;
    while (!answered && now() <= deadline && !g_stop) {
        pollfd api{STDIN_FILENO, POLLIN, 0};
        if (poll(&api, 1, 200) < 0 && errno != EINTR)
            die("poll: " + std::string(std::strerror(errno)));
        if (!(api.revents & (POLLIN | POLLHUP))) continue;
        lines.clear();
        bool open = apiReader_.fill(STDIN_FILENO, lines);
        for (const std::string& line : lines) {
            ApiLine parsed = parseApiLine(line);
            if (parsed.kind == ApiLineKind::route) {
                announced.insert(parsed.destination);
            } else if (parsed.kind == ApiLineKind::flowRoute) {
                announcedRules.insert(parsed.rule);
            } else if (!answered &&
                       (parsed.kind == ApiLineKind::done || parsed.kind == ApiLineKind::error)) {
                unanswered_.pop_front();
                answered = true;
                listed = parsed.kind == ApiLineKind::done;
            } else {
                onApiLine(line);
            }
        }
        if (!open) die("ExaBGP closed the API pipe during start-up");
    }
    if (!listed)
        report(LOG_WARNING,
               "ExaBGP did not list its routes: only the blackholes of the state file are "
               "withdrawn or announced again");

    const int64_t time = now();
    if (config_.dryRun) {
        saved.clear();
        savedRules.clear();
    }
    // A destination the configuration no longer protects, or now excepts,
    // is withdrawn: how an operator ends a blackhole before its hold.
    std::map<Address, std::string> ended;
    for (const auto& [destination, until] : saved) {
        std::optional<Outcome> refused = blackholes_.refusal(destination);
        if (until <= time)
            ended[destination] =
                "its hold ended at " + formatTime(until) + " while surgewatch-rtbh was stopped";
        else if (refused)
            ended[destination] = *refused == Outcome::excepted
                                     ? "now on the exception list"
                                     : "no longer inside the protected prefixes";
        else
            blackholes_.restore(destination, until);
    }
    std::map<FlowRule, std::string> endedRules;
    for (const auto& [rule, until] : savedRules) {
        std::optional<Outcome> refused = blackholes_.refusal(rule.destination);
        if (until <= time)
            endedRules[rule] =
                "its hold ended at " + formatTime(until) + " while surgewatch-rtbh was stopped";
        else if (!config_.flowspec)
            endedRules[rule] = "flowspec is now off";
        else if (refused)
            endedRules[rule] = *refused == Outcome::excepted
                                   ? "now on the exception list"
                                   : "no longer inside the protected prefixes";
        else
            blackholes_.restore(rule, until);
    }
    saveOrDie();
    for (const auto& [rule, why] : endedRules) {
        send(withdrawRuleCommand(rule));
        report(LOG_WARNING,
               "Withdrew flow rule " + formatRule(rule) + " (" + ruleCount() + "): " + why);
    }
    for (const auto& [rule, until] : blackholes_.rules()) {
        send(announceRuleCommand(rule));
        report(LOG_WARNING, "Restored flow rule " + formatRule(rule) + " (" + ruleCount() +
                                ", held until " + formatTime(until) + "): from the state file");
    }
    for (const FlowRule& rule : announcedRules) {
        if (savedRules.count(rule)) continue;
        send(withdrawRuleCommand(rule));
        report(LOG_WARNING, "Withdrew flow rule " + formatRule(rule) + " (" + ruleCount() + "): " +
                                (config_.dryRun ? "a dry run announces nothing"
                                                : "announced by ExaBGP but not in the state file"));
    }
    for (const auto& [destination, why] : ended) {
        send(withdrawCommand(destination, config_));
        report(LOG_WARNING, "Withdrew blackhole " + formatHost(destination) + " (" + activeCount() +
                                "): " + why);
    }
    for (const auto& [destination, until] : blackholes_.active()) {
        send(announceCommand(destination, config_));
        report(LOG_WARNING, "Restored blackhole " + formatHost(destination) + " (" + activeCount() +
                                ", held until " + formatTime(until) + "): from the state file");
    }
    for (const Address& destination : announced) {
        if (saved.count(destination)) continue;
        send(withdrawCommand(destination, config_));
        report(LOG_WARNING, "Withdrew blackhole " + formatHost(destination) + " (" + activeCount() +
                                "): " +
                                (config_.dryRun ? "a dry run announces nothing"
                                                : "announced by ExaBGP but not in the state file"));
    }
}

int Companion::openAlerts() {
    struct stat info;
    if (stat(config_.alerts.c_str(), &info) != 0) {
        if (errno != ENOENT) die("cannot use " + config_.alerts + ": " + std::strerror(errno));
        // Only the owner reads; rsyslog writes as root.
        if (mkfifo(config_.alerts.c_str(), 0600) != 0 && errno != EEXIST)
            die("cannot make the FIFO " + config_.alerts + ": " + std::strerror(errno));
    } else if (!S_ISFIFO(info.st_mode)) {
        die(config_.alerts + " is not a FIFO");
    }
    // Opened for writing as well, so that the FIFO never reads as ended when
    // the last writer (rsyslog restarting) closes it. The FIFO is never
    // made anew: a writer that holds it open keeps writing into this one.
    int fd = open(config_.alerts.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) die("cannot open " + config_.alerts + ": " + std::strerror(errno));
    return fd;
}

// The FIFO removed or replaced under the program (a cleaned /run): it is
// made and opened anew, so that rsyslog, which opens it by name when it
// starts or retries, reaches this program again; the one held before is
// still read (the two before the latest at most).
void Companion::keepAlertsOpen() {
    struct stat byName, held;
    if (stat(config_.alerts.c_str(), &byName) == 0 && fstat(alerts_.back().fd, &held) == 0 &&
        byName.st_dev == held.st_dev && byName.st_ino == held.st_ino)
        return;
    report(LOG_WARNING, config_.alerts + " was removed or replaced: opened anew");
    alerts_.push_back({openAlerts(), {}});
    if (alerts_.size() > 3) {
        close(alerts_.front().fd);
        alerts_.pop_front();
    }
}

void Companion::start() {
    if (config_.protect.empty())
        report(LOG_WARNING, "No protected prefix is configured: no blackhole will be announced");
    std::map<Address, int64_t> saved;
    std::map<FlowRule, int64_t> savedRules;
    if (!config_.dryRun) {
        StateResult state = loadState(config_.state);
        if (!state.error.empty())
            report(LOG_ERR, "cannot read the state: " + state.error +
                                "; every host route ExaBGP announces is withdrawn");
        saved = std::move(state.active);
        savedRules = std::move(state.rules);
    }
    alerts_.push_back({openAlerts(), {}});
    reconcile(std::move(saved), std::move(savedRules));
    // A dry run announces nothing, and the file says so: blackholes of an
    // earlier run, withdrawn now, are not announced again when the dry run
    // ends.
    if (config_.dryRun) {
        std::string error = saveState(config_.state, {}, {});
        if (!error.empty()) die("cannot save the state: " + error);
    }
    report(LOG_WARNING, dry() + "Started with " + activeCount() + " (hold time " +
                            std::to_string(config_.holdSeconds) + " s, " +
                            std::to_string(config_.protect.size()) + " protected prefixes)");
}

void Companion::onAlertLine(const std::string& line) {
    std::optional<Alert> alert = parseAlertLine(line);
    if (!alert) return;
    const int64_t time = now();
    Decision decision = blackholes_.onAlert(*alert, time);
    const std::string subject = describe(decision);
    const std::string count = decision.rule ? ruleCount() : activeCount();
    std::string reason = (alert->origin.empty() ? "" : alert->origin + ": ") + alert->text;
    switch (decision.outcome) {
        case Outcome::announced:
            saveOrDie();
            if (!config_.dryRun)
                send(decision.rule ? announceRuleCommand(*decision.rule)
                                   : announceCommand(decision.destination, config_));
            report(LOG_WARNING, dry() + "Announced " + subject + " (" + count + ", held until " +
                                    formatTime(decision.until) + "): " + reason);
            return;
        case Outcome::renewed:
            saveOrDie();
            report(LOG_INFO, dry() + "Renewed " + subject + " (" + count + ", held until " +
                                 formatTime(decision.until) + "): " + reason);
            return;
        default: break;
    }
    if (!refusals_.report(decision.destination, decision.outcome, time)) return;
    std::string why;
    int level = LOG_WARNING;
    switch (decision.outcome) {
        case Outcome::unprotected: why = "outside the protected prefixes"; break;
        case Outcome::excepted: why = "on the exception list"; break;
        case Outcome::limited:
            why =
                decision.rule
                    ? std::to_string(blackholes_.rules().size()) + " flow rules active, the limit"
                    : std::to_string(blackholes_.active().size()) + " blackholes active, the limit";
            break;
        case Outcome::stale:
            why = "the alert is older than " + std::to_string(config_.maxAlertAgeSeconds) + " s";
            break;
        case Outcome::flowAlert:
            why = "a flow alert never blackholes a host";
            if (config_.flowspec) why += ", and FlowSpec rules are made for IPv4 flows only";
            level = LOG_INFO;
            break;
        default: return;
    }
    std::string what = decision.rule ? "flow rule " + formatRule(*decision.rule)
                                     : formatHost(decision.destination);
    report(level, dry() + "Not announced " + what + ": " + why + ": " + reason);
}

void Companion::expire() {
    std::vector<Decision> ended = blackholes_.expire(now());
    if (ended.empty()) return;
    for (const Decision& decision : ended)
        if (!config_.dryRun)
            send(decision.rule ? withdrawRuleCommand(*decision.rule)
                               : withdrawCommand(decision.destination, config_));
    saveOrDie();
    for (const Decision& decision : ended)
        report(LOG_WARNING, dry() + "Withdrew " + describe(decision) + " (" +
                                (decision.rule ? ruleCount() : activeCount()) + "): no alert for " +
                                std::to_string(config_.holdSeconds) + " s");
}

void Companion::onApiLine(const std::string& line) {
    ApiLine parsed = parseApiLine(line);
    switch (parsed.kind) {
        case ApiLineKind::done:
        case ApiLineKind::error:
            if (parsed.kind == ApiLineKind::error)
                report(LOG_ERR,
                       "ExaBGP refused: " + (unanswered_.empty() ? "?" : unanswered_.front()));
            if (!unanswered_.empty()) unanswered_.pop_front();
            return;
        case ApiLineKind::sessionUp:
            sessionUp_[parsed.peer] = true;
            report(LOG_WARNING, "BGP session with " + parsed.peer + " up: ExaBGP announces the " +
                                    activeCount() + " blackholes to it");
            return;
        case ApiLineKind::sessionDown:
            // ExaBGP says so again after each failed attempt to connect.
            if (sessionUp_.count(parsed.peer) && !sessionUp_[parsed.peer]) return;
            sessionUp_[parsed.peer] = false;
            report(LOG_WARNING,
                   "BGP session with " + parsed.peer +
                       " down: the peer has dropped every blackhole until the session is up again");
            return;
        default: return;
    }
}

void Companion::run() {
    std::vector<std::string> lines;
    while (!g_stop) {
        int timeout = 1000;
        if (auto next = blackholes_.nextExpiry()) {
            int64_t wait = (*next - now()) * 1000;
            if (wait < timeout) timeout = wait < 0 ? 0 : static_cast<int>(wait);
        }
        pollfd fds[4] = {{STDIN_FILENO, POLLIN, 0}};
        nfds_t count = 1;
        for (const AlertSource& source : alerts_) fds[count++] = {source.fd, POLLIN, 0};
        if (poll(fds, count, timeout) < 0 && errno != EINTR)
            die("poll: " + std::string(std::strerror(errno)));
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            lines.clear();
            bool open = apiReader_.fill(STDIN_FILENO, lines);
            for (const std::string& line : lines) onApiLine(line);
            if (!open) {
                report(LOG_WARNING, "ExaBGP closed the API pipe: stopping with " + activeCount());
                return;
            }
        }
        for (nfds_t i = 1; i < count; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            lines.clear();
            alerts_[i - 1].reader.fill(alerts_[i - 1].fd, lines);
            for (const std::string& line : lines) onAlertLine(line);
        }
        expire();
        keepAlertsOpen();
    }
    report(LOG_WARNING,
           "Stopped by a signal with " + activeCount() +
               ": they stay announced while ExaBGP runs, and are withdrawn or announced "
               "again by the next start");
}

}  // namespace

int main(int argc, char** argv) {
    openlog("surgewatch-rtbh", LOG_NDELAY, LOG_LOCAL6);
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <configuration file>\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1]);
    if (!file) die(std::string("cannot read ") + argv[1] + ": " + std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    ConfigResult parsed = parseConfig(text.str());
    if (!parsed.error.empty()) die(std::string(argv[1]) + ": " + parsed.error);

    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    // Standard input is read without blocking, between alerts and expiries.
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

    Companion companion(parsed.config);
    companion.start();
    companion.run();
    return 0;
}
