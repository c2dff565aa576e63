// tamsel.files.interfaces.repo_import: importing a model from a public repository of the
// code-hosting service.
//
// Only addresses of the form https://<web host>/<owner>/<repository>[.git] are taken: anything
// else could make the backend ask another server, or hand git an address or option of the
// user's making. Every request has a time limit; GitPython keeps its own guards against unsafe
// protocols and options, and git is told never to ask for credentials (a private repository
// fails instead of waiting on a terminal nobody watches).
#include "ks/toolkit.hpp"

#include <string>

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object settings() { return ks::import_module("tamsel.settings"); }

bool owner_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }
bool repository_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; }

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The repository's full name (owner/repository) that `url` addresses, or "" when `url` is not
// https://<host>/<owner>/<repository>, optionally ending in ".git".
std::string full_name(const std::string& url, const std::string& host) {
    const std::string prefix = "https://" + host + "/";
    if (host.empty() || url.compare(0, prefix.size(), prefix) != 0) return "";
    std::string name = url.substr(prefix.size());
    if (ends_with(name, ".git")) name.resize(name.size() - 4);
    size_t slash = name.find('/');
    if (slash == std::string::npos || slash == 0 || name[0] == '-') return "";
    std::string owner = name.substr(0, slash), repository = name.substr(slash + 1);
    if (repository.empty() || repository == "." || repository == "..") return "";
    for (char c : owner) if (!owner_char(c)) return "";
    for (char c : repository) if (!repository_char(c)) return "";
    return name;
}

// The full name of the repository at `self.url`; UserError when it is not a repository address.
std::string checked_name(py::object self) {
    py::object url = self.attr("url");
    std::string host = py::str(settings().attr("GITHUB_WEB_HOST"));
    std::string name = py::isinstance<py::str>(url) ? full_name(url.cast<std::string>(), host) : "";
    if (name.empty()) {
        ks::raise(mod["UserError"], py::str("{} is not the address of a repository: expected https://{}/<owner>/<repository>.")
                                        .format(url, host));
    }
    return name;
}

py::object init(py::object self, py::object url) {
    self.attr("url") = url;
    return py::none();
}

bool is_public(py::object self) {
    checked_name(self);
    py::object response = mod["requests"].attr("head")(self.attr("url"), py::arg("timeout") = settings().attr("OUTGOING_REQUEST_TIMEOUT"));
    return py::object(response.attr("status_code")).equal(py::int_(200));
}

bool model_exist(py::object self) {
    std::string name = checked_name(self);
    py::object config = settings();
    py::object client = mod["Github"](py::arg("base_url") = config.attr("GITHUB_API_BASE_URL"),
                                      py::arg("timeout") = ks::whole_seconds(config.attr("OUTGOING_REQUEST_TIMEOUT")),
                                      py::arg("retry") = py::none());
    py::object repo = client.attr("get_repo")(name);
    py::object contents = repo.attr("get_contents")("");
    py::str model_json("model.json");
    for (py::handle entry : contents) {
        if (py::object(entry.attr("name")).equal(model_json)) return true;
    }
    return false;
}

py::object clone_to(py::object self, py::object dest_path) {
    checked_name(self);
    py::object Repo;
    try {
        Repo = ks::import_from("git", "Repo");
    } catch (py::error_already_set& err) {
        ks::Handling handling(err);
        ks::raise(mod["UserError"], py::str("We can't talk to the git command. Is it installed?"));
    }
    py::dict env;
    env["GIT_TERMINAL_PROMPT"] = "0";
    Repo.attr("clone_from")(self.attr("url"), dest_path, py::arg("env") = env);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(repo_import, m) {
    mod.bind(m);
    mod.import("requests");
    mod.from("github", "Github");
    mod.from("tamsel.files.exceptions", "UserError");

    ks::ClassBuilder(mod, "RepoImporterAPI")
        .method("__init__", &init, py::arg("url"))
        .method("is_public", &is_public)
        .method("model_exist", &model_exist)
        .method("clone_to", &clone_to, py::arg("dest_path"))
        .build();
}
