#pragma once
// The names under which files are stored before they are renamed to their own: this run's
// form and the one older versions used. Pure functions of their arguments.
#include <cstdint>
#include <string>
#include <string_view>

// The temporary name a file is stored under before it is renamed to its own name: a dot name
// (web servers do not serve those) that says it is ours, at most 255 bytes. tag names the
// journal (or the run) that made it, and a hash of the local path keeps apart files that
// share a name (folders flattened). A long name is shortened, with a hash of the whole name.
std::string TempName(const std::string& name, const std::string& localPath, const std::string& tag);
// What a temporary name of this form carries; false for any other name.
bool ParseTempName(const std::string& tempName, std::string& tag, std::string& namePart);
// The part of TempName that stands for the file's own name.
std::string TempNamePart(const std::string& name);

// The form older versions used, ".skyhaul.<size>.<mtime>.<name>", still read so their
// interrupted stores can be resumed or cleaned up.
std::string LegacyTempName(const std::string& name, int64_t size, int64_t mtime);
bool ParseLegacyTempName(const std::string& tempName, int64_t& size, int64_t& mtime,
                         std::string& namePart);
std::string LegacyTempNamePart(const std::string& name);
// Ends the way the older form shortened a long name: "~" and eight hex digits.
bool LegacyPartShortened(std::string_view part);
