/*
 * Reads and writes the text file of active blackholes and FlowSpec rules, each with its end of
 * hold in Unix seconds. loadState parses one line at a time. At the first damaged line it returns
 * both maps empty, with an error that names that line; otherwise it returns every entry. saveState
 * first renders both maps into a single text. It then writes that text to a temporary file beside
 * the target, flushes it, renames it over the target and flushes the directory. The two functions
 * share only the line format, so a change on one side must be matched on the other.
 */
#include "state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "policy.h"

namespace rtbh {

StateResult loadState(const std::string& path) {
    StateResult result;
    std::ifstream file(path);
    if (!file) {
        // A missing file is what a first start finds, so it gives empty maps and no error. Any
        // other failure to open returns the path with the errno text.
        if (errno != ENOENT) result.error = path + ": " + std::strerror(errno);
        return result;
    }
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        // Blank lines and lines starting with '#' are skipped, so the heading line that saveState
        // writes reads back as nothing.
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("flow ", 0) == 0) {
            std::istringstream words(line.substr(5));
            std::string destination, source, rest;
            // A protocol above 255 or a negative time is refused by the check below. '!(words >>
            // rest)' refuses a fifth word, so 'flow A B 17 5 6' counts as damaged.
            unsigned protocol = 256;
            long long until = -1;
            words >> destination >> source >> protocol >> until;
            auto to = parseAddress(destination);
            auto from = parseAddress(source);
            // FlowSpec rules are made for IPv4 flows only.
            if (!words.fail() && !(words >> rest) && to && from && !to->v6 && !from->v6 &&
                protocol <= 255 && until >= 0) {
                result.rules[{*to, *from, static_cast<uint8_t>(protocol)}] = until;
                continue;
            }
            result.error =
                path + ": line " + std::to_string(number) + " is damaged: `" + line + "`";
            result.active.clear();
            result.rules.clear();
            return result;
        }
        size_t blank = line.find(' ');
        auto destination = parseAddress(std::string_view(line).substr(0, blank));
        std::string until = blank == std::string::npos ? "" : line.substr(blank + 1);
        // At most 18 digits keeps the value below the int64 range, so std::stoll cannot throw. No
        // sign is accepted, so a hold time is never negative.
        bool digits = !until.empty() && until.size() <= 18 &&
                      until.find_first_not_of("0123456789") == std::string::npos;
        if (!destination || !digits) {
            result.error =
                path + ": line " + std::to_string(number) + " is damaged: `" + line + "`";
            result.active.clear();
            result.rules.clear();
            return result;
        }
        // If a destination appears twice, the later line's time wins.
        result.active[*destination] = std::stoll(until);
    }
    // bad() separates a read failure from the ordinary end of file, which also ends the getline
    // loop.
    if (file.bad()) result.error = path + ": " + std::strerror(errno);
    return result;
}

std::string saveState(const std::string& path, const std::map<Address, int64_t>& active,
                      const std::map<FlowRule, int64_t>& rules) {
    std::ostringstream text;
    text << "# surgewatch-rtbh: active blackholes, DESTINATION END-OF-HOLD (Unix seconds)\n";
    for (const auto& [destination, until] : active)
        text << formatAddress(destination) << ' ' << until << '\n';
    for (const auto& [rule, until] : rules)
        text << "flow " << formatAddress(rule.destination) << ' ' << formatAddress(rule.source)
             << ' ' << unsigned{rule.protocol} << ' ' << until << '\n';
    const std::string content = text.str();
    const std::string temporary = path + ".new";
    // Each failure path builds its message from errno before unlink can change errno, then removes
    // the temporary so no partial '.new' stays behind.
    auto failed = [&](const char* what) {
        std::string error = std::string(what) + " " + temporary + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return error;
    };
    // The 0640 mode applies only when the temporary is created. O_TRUNC empties a '.new' left by
    // an earlier save that did not finish.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return failed("cannot create");
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = write(fd, content.data() + written, content.size() - written);
        // An interrupted write is retried, and a short write continues from the byte where it
        // stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string error = failed("cannot write");
            close(fd);
            return error;
        }
        written += static_cast<size_t>(n);
    }
    // Flushing before the rename means the name never points at contents that have not reached the
    // disk.
    if (fsync(fd) != 0) {
        std::string error = failed("cannot flush");
        close(fd);
        return error;
    }
    close(fd);
    // The rename replaces the target in one step because the temporary sits in the same directory,
    // and so on the same filesystem.
    if (rename(temporary.c_str(), path.c_str()) != 0) return failed("cannot rename");
    // The rename itself reaches the disk with the directory.
    std::string directory = path.substr(0, path.find_last_of('/') + 1);
    int dirFd =
        open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure to open or flush the directory is not reported, because the file itself is already
    // in place under its name.
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return "";
}

}  // namespace rtbh
