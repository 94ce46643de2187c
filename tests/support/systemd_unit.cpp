/*
 * Emulates enough of systemd to run a unit in tests: read_unit_file folds each unit file and
 * drop-in into one unit_settings, unit_environment merges its environment sources, unit_command
 * builds an argv that drops to the unit's user through setpriv, sets the environment through env
 * and runs the line through sh, and make_unit_directories creates the unit's directories. Files
 * must be read in systemd's order first, since later settings overwrite earlier ones.
 */
#include "support/systemd_unit.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "support/test_files.h"

bool read_unit_file(const std::string &path, unit_settings *unit)
{
    std::istringstream lines(file_contents(path));
    // An empty read adds nothing and reports false.
    if (lines.str().empty()) return false;
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        // Comments, section headers and lines without '=' are skipped, so keys from every section
        // share one map.
        if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "Environment") {
            std::istringstream words(value);
            for (std::string word; words >> word;) unit->environment.push_back(word);
        } else if (key == "EnvironmentFile") {
            unit->environment_files.push_back(value);
        } else if (key == "ExecStart" || key == "ExecStartPost") {
            std::vector<std::string> &commands = key == "ExecStart" ? unit->exec_start : unit->exec_start_post;
            if (value.empty())
                commands.clear();
            else
                commands.push_back(value);
        } else {
            // Any other key keeps only its latest value: User=a then User=b leaves b.
            unit->last[key] = value;
        }
    }
    return true;
}

std::vector<std::string> unit_environment(const unit_settings &unit)
{
    std::map<std::string, std::string> values;
    auto take = [&](const std::string &assignment) {
        const size_t equals = assignment.find('=');
        if (equals == std::string::npos) return;
        std::string value = assignment.substr(equals + 1);
        // Strips one pair of matching outer quotes: NAME="a b" gives a b, while NAME="a' keeps
        // both characters.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        values[assignment.substr(0, equals)] = value;
    };
    for (const std::string &word : unit.environment) take(word);
    for (std::string file : unit.environment_files) {
        // A leading '-' marks an optional file and is dropped before the name is read.
        if (file[0] == '-') file.erase(0, 1);
        std::istringstream lines(file_contents(file));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#') take(line);
    }
    std::vector<std::string> environment;
    // The map leaves one entry per name, the last one assigned, ordered by name.
    for (const auto &value : values) environment.push_back(value.first + "=" + value.second);
    return environment;
}

namespace {

// `line` with every ${NAME} outside single quotes in double quotes: one word for the shell.
std::string braced_names_as_words(const std::string &line)
{
    std::string quoted;
    bool in_single_quotes = false;
    for (size_t i = 0; i < line.size(); ++i) {
        // Tracks single-quote state; inside single quotes a ${...} is copied untouched.
        if (line[i] == '\'') in_single_quotes = !in_single_quotes;
        const size_t end = line.compare(i, 2, "${") == 0 ? line.find('}', i) : std::string::npos;
        if (in_single_quotes || end == std::string::npos) {
            quoted += line[i];
            continue;
        }
        // Wraps the whole ${NAME} in double quotes, so ls ${DIR} becomes ls "${DIR}", then jumps
        // past the closing brace.
        quoted += "\"" + line.substr(i, end + 1 - i) + "\"";
        i = end;
    }
    return quoted;
}

// "CAP_DAC_READ_SEARCH CAP_NET_RAW" -> "dac_read_search,net_raw", as setpriv names them.
std::string setpriv_capabilities(const std::string &setting)
{
    std::istringstream words(setting);
    std::string names;
    for (std::string word; words >> word;) {
        if (word.rfind("CAP_", 0) == 0) word.erase(0, 4);
        for (char &c : word) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        names += (names.empty() ? "" : ",") + word;
    }
    return names;
}

}  // namespace

std::vector<std::string> unit_command(std::string line, const unit_settings &unit, uid_t uid,
                                      const std::pair<std::string, std::string> &installed_as_built)
{
    bool privileged = false;
    // Strips any mix of leading -, + and @ prefixes; only + marks the command to run as root.
    while (!line.empty() && (line[0] == '-' || line[0] == '+' || line[0] == '@')) {
        privileged = privileged || line[0] == '+';
        line.erase(0, 1);
    }
    const std::string &installed = installed_as_built.first;
    // Replaces the program only when the line starts with the installed path followed by a space.
    if (line.rfind(installed + " ", 0) == 0) line = installed_as_built.second + line.substr(installed.size());
    std::vector<std::string> argv;
    if (!privileged) {
        const std::string id = std::to_string(uid);
        argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
        const auto ambient = unit.last.find("AmbientCapabilities");
        const std::string capabilities = ambient == unit.last.end() ? "" : setpriv_capabilities(ambient->second);
        if (!capabilities.empty()) {
            std::string raised;
            for (size_t at = 0; at != std::string::npos;) {
                const size_t comma = capabilities.find(',', at);
                // Each name gets a + prefix: net_raw,dac_read_search becomes
                // +net_raw,+dac_read_search.
                raised += (raised.empty() ? "+" : ",+") + capabilities.substr(at, comma - at);
                at = comma == std::string::npos ? comma : comma + 1;
            }
            // Starting each list from -all clears every set, so only the listed capabilities stay
            // inheritable, ambient and in the bounding set.
            argv.insert(argv.end(), {"--inh-caps=-all," + raised, "--ambient-caps=-all," + raised,
                                     "--bounding-set=-all," + raised});
        }
    }
    const std::vector<std::string> environment = unit_environment(unit);
    argv.push_back("/usr/bin/env");
    argv.insert(argv.end(), environment.begin(), environment.end());
    // exec makes the shell replace itself with the program, so the started process is the command
    // itself.
    argv.insert(argv.end(), {"/bin/sh", "-c", "exec " + braced_names_as_words(line)});
    return argv;
}

std::string make_unit_directory(const std::string &path, const std::string &mode, uid_t uid)
{
    // Makes each parent from the top down, ignoring failures such as one that already exists.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir " + path + ": " + strerror(errno);
    if (chown(path.c_str(), uid, uid) != 0) return "chown " + path + ": " + strerror(errno);
    // The mode is octal text, so "0750" gives 0750; an empty mode falls back to 0755.
    if (chmod(path.c_str(), static_cast<mode_t>(std::stoul(mode.empty() ? "0755" : mode, nullptr, 8))) != 0)
        return "chmod " + path + ": " + strerror(errno);
    return "";
}

std::string make_unit_directories(const unit_settings &unit, uid_t uid)
{
    const std::pair<std::string, std::string> kinds[] = {
        {"RuntimeDirectory", "/run/"}, {"LogsDirectory", "/var/log/"}, {"StateDirectory", "/var/lib/"}};
    for (const auto &kind : kinds) {
        const auto name = unit.last.find(kind.first);
        // A missing or empty setting makes no directory; the first failure stops the rest.
        if (name == unit.last.end() || name->second.empty()) continue;
        const auto mode = unit.last.find(kind.first + "Mode");
        const std::string made =
            make_unit_directory(kind.second + name->second, mode == unit.last.end() ? "" : mode->second, uid);
        if (!made.empty()) return made;
    }
    return "";
}
