/*
 * Renders run list entries either as aligned text columns or as an indented JSON array of objects
 * that all share the same keys.
 */
#include "vm/list_table.hpp"

#include <algorithm>

#include "support/json.hpp"

namespace vm {

namespace {

// Widths are counted in bytes. Text already at or over the width is returned unchanged and never
// cut.
std::string left(std::string_view text, std::size_t width) {
    std::string out(text);
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

std::string right(std::string_view text, std::size_t width) {
    std::string out;
    if (text.size() < width) out.append(width - text.size(), ' ');
    out += text;
    return out;
}

// Columns are separated by two spaces. SSH is right-aligned in 5 bytes and TRACKED left-aligned in
// 7, which fit "65535" and "TRACKED". CREATED comes last and is not padded.
std::string row(const std::string& id, std::size_t w1, const std::string& alias, std::size_t w2,
                const std::string& ssh, const std::string& state, std::size_t w3,
                const std::string& tracked, const std::string& created) {
    return left(id, w1) + "  " + left(alias, w2) + "  " + right(ssh, 5) + "  " + left(state, w3) +
           "  " + left(tracked, 7) + "  " + created + "\n";
}

}  // namespace

std::string list_table(const std::vector<ListEntry>& entries) {
    if (entries.empty()) return "quarro vm: no VM runs\n";
    // The starting widths are the header lengths ("ID", "ALIAS", "STATE"), so the headers always
    // fit; for example, ids of 8 bytes raise w1 to 8.
    std::size_t w1 = 2, w2 = 5, w3 = 5;
    for (const ListEntry& e : entries) {
        w1 = std::max(w1, e.id.size());
        w2 = std::max(w2, e.alias.size());
        w3 = std::max(w3, e.state.size());
    }
    std::string out = row("ID", w1, "ALIAS", w2, "SSH", "STATE", w3, "TRACKED", "CREATED");
    for (const ListEntry& e : entries) {
        // A missing port or an empty created time prints "-", so every row keeps the same number
        // of columns.
        out += row(e.id, w1, e.alias, w2, e.port ? std::to_string(*e.port) : "-", e.state, w3,
                   e.tracked ? "yes" : "no", e.created.empty() ? "-" : e.created);
    }
    out += "quarro vm: stop one: quarro vm down <id>; stop all: quarro vm down --all\n";
    return out;
}

VmResult<std::string> list_json(const std::vector<ListEntry>& entries) {
    nlohmann::json array = nlohmann::json::array();
    for (const ListEntry& e : entries) {
        nlohmann::json object = nlohmann::json::object();
        object["alias"] = e.alias;
        object["created"] = e.created;
        object["domain"] = e.domain;
        object["id"] = e.id;
        object["phase"] = e.phase;
        // A missing port becomes JSON null instead of leaving the key out, so every object has the
        // same eight keys.
        object["ssh_port"] = e.port ? nlohmann::json(*e.port) : nlohmann::json(nullptr);
        object["state"] = e.state;
        object["tracked"] = e.tracked;
        array.push_back(std::move(object));
    }
    auto text = support::write_json_strict(array, support::JsonLayout::indented);
    if (!text) return support::fail(Error{"serialize the run list", {text.error().message}});
    return *text + "\n";
}

}  // namespace vm
