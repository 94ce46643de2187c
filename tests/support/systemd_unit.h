// Running a service's unit as systemd would, without systemd: its settings read from the unit
// file and drop-ins, its directories made and handed to the user, its commands run with its
// environment, as the user or (prefix "+") as root.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

// What systemd takes from a unit and its drop-ins, read in that order: a later setting wins, an
// empty ExecStart= clears the commands before it, Environment= and EnvironmentFile= add up.
struct unit_settings {
    std::map<std::string, std::string> last;
    std::vector<std::string> environment;  // KEY=VALUE words
    std::vector<std::string> environment_files;
    std::vector<std::string> exec_start;
    std::vector<std::string> exec_start_post;
};

// Adds the settings of the file at `path` to `unit`; false when it is missing or empty.
bool read_unit_file(const std::string &path, unit_settings *unit);

// The environment the unit's commands get: Environment=, then each EnvironmentFile= that is
// there ("-" before the name: it may be missing), a later value winning; quotes around a
// file's value are taken off, as systemd does.
std::vector<std::string> unit_environment(const unit_settings &unit);

// The argv that runs one of the unit's command lines through the shell with the unit's
// environment: as `uid` with the unit's AmbientCapabilities= (and no other capability), or as
// root for a command prefixed with "+". The shell reads the line's quotes as systemd does; a
// ${NAME} outside single quotes is one argument, whatever its value holds, as systemd makes it.
// A program named by its installed path (`installed_as_built.first`) is replaced by the one
// built here (`.second`).
std::vector<std::string> unit_command(std::string line, const unit_settings &unit, uid_t uid,
                                      const std::pair<std::string, std::string> &installed_as_built);

// Makes `path` with any missing parent (root's, 0755) as systemd makes a unit's directory, and
// hands the last one to `uid` with `mode` (octal text, "0755" when empty). "" or what failed.
std::string make_unit_directory(const std::string &path, const std::string &mode, uid_t uid);

// Makes the unit's RuntimeDirectory=, LogsDirectory= and StateDirectory= (in /run, /var/log,
// /var/lib) as make_unit_directory does. "" or what failed.
std::string make_unit_directories(const unit_settings &unit, uid_t uid);
