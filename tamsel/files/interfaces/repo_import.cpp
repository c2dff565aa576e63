// tamsel.files.interfaces.repo_import: importing a model from a public repository of the
// code-hosting service.
//
// Only addresses of the service's own web host are taken, <prefix><owner>/<repository>[.git]
// with one of its four web prefixes (https or http, each with or without "www."): anything else
// could make the backend ask another server, or hand git an address or option of the user's
// making. Every request has a time limit, and the clone gives up on a transfer that
// stalls; GitPython keeps its own guards against unsafe protocols and options, and
// git is told never to ask for credentials (a private repository fails instead of waiting on a
// terminal nobody watches).
#include "ks/toolkit.hpp"
#include "backend/limits.hpp"
#include "ks/walk.hpp"

#include <string>
#include <utility>

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object settings() { return ks::import_module("tamsel.settings"); }

bool owner_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }
bool repository_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; }

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The length of the web prefix of `host` that `url` starts with, or 0: https or http, each
// with or without "www.", all naming the one host.
size_t web_prefix(const std::string& url, const std::string& host) {
    for (const char* scheme : {"https://", "http://"}) {
        for (const char* label : {"", "www."}) {
            const std::string prefix = std::string(scheme) + label + host + "/";
            if (url.compare(0, prefix.size(), prefix) == 0) return prefix.size();
        }
    }
    return 0;
}

// The repository's full name (owner/repository) that `url` addresses, or "" when `url` is not
// a web prefix of `host` followed by <owner>/<repository>, optionally ending in ".git".
std::string full_name(const std::string& url, const std::string& host) {
    size_t prefix = host.empty() ? 0 : web_prefix(url, host);
    if (prefix == 0) return "";
    std::string name = url.substr(prefix);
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
    // Only ASCII can spell an address of the accepted form; anything else (a lone surrogate
    // among it, which has no UTF-8 form at all) is refused before it is turned into bytes.
    // The text itself is asked, not a method a subclass may answer for it.
    bool text = py::isinstance<py::str>(url) && PyUnicode_IS_ASCII(url.ptr());
    std::string name = text ? full_name(url.cast<std::string>(), host) : "";
    if (name.empty()) {
        py::object shown = py::isinstance<py::str>(url)
                               ? url.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8")
                               : py::object(url);
        ks::raise(mod["UserError"],
                  py::str("{} is not the address of a repository: expected https://{}/<owner>/<repository> (or http://, "
                          "or www.{}).")
                      .format(shown, host, host));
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
    for (py::handle entry : ks::walk(contents)) {
        if (py::object(entry.attr("name")).equal(model_json)) return true;
    }
    return false;
}

// Whether a failed clone gave up on a stalled transfer (curl's low-speed abort).
bool stalled(py::handle stderr_text) {
    return ks::contains(stderr_text, py::str("Operation too slow")) ||
           ks::contains(stderr_text, py::str("Operation timed out"));
}

struct Run {
    py::object stderr_text;
    py::object returncode;
    bool late;
};

// Runs `command` (a git clone) to its end or its deadline, whichever comes first.
Run run_with_deadline(py::list command, py::dict env, py::object seconds) {
    py::module_ subprocess = ks::import_module("subprocess");
    py::module_ os = ks::import_module("os");
    // git's own helpers (git-remote-https) hold its output streams too: the deadline ends the
    // whole process group the clone was started in, or waiting for the streams would go on.
    bool group = py::hasattr(os, "killpg");
    py::object proc = subprocess.attr("Popen")(command, py::arg("env") = env,
                                               py::arg("stdin") = subprocess.attr("DEVNULL"),
                                               py::arg("stdout") = subprocess.attr("DEVNULL"),
                                               py::arg("stderr") = subprocess.attr("PIPE"),
                                               py::arg("text") = true, py::arg("errors") = "replace",
                                               py::arg("start_new_session") = group);
    try {
        py::tuple streams = proc.attr("communicate")(py::arg("timeout") = seconds);
        return {streams[1], proc.attr("returncode"), false};
    } catch (py::error_already_set& err) {
        if (!err.matches(subprocess.attr("TimeoutExpired"))) {
            proc.attr("kill")();
            proc.attr("wait")();
            throw;
        }
    }
    if (group) {
        os.attr("killpg")(proc.attr("pid"), ks::import_module("signal").attr("SIGKILL"));
    } else {
        proc.attr("kill")();
    }
    py::tuple streams = proc.attr("communicate")();
    return {streams[1], proc.attr("returncode"), true};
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
    py::object config = settings();
    py::module_ os = ks::import_module("os");
    py::dict env = ks::dict_copy(os.attr("environ"));
    // A private repository fails instead of waiting on a terminal nobody watches, and a
    // transfer slower than the limit for that long is given up.
    env["GIT_TERMINAL_PROMPT"] = "0";
    env["GIT_HTTP_LOW_SPEED_LIMIT"] = py::str(config.attr("CLONE_LOW_SPEED_LIMIT"));
    env["GIT_HTTP_LOW_SPEED_TIME"] = py::str(config.attr("CLONE_LOW_SPEED_TIME"));

    // The clone also has a deadline, which git lacks (a server that never finishes its
    // handshake is no slow transfer). Repo.clone_from cannot take one, so the same command is
    // run here, with GitPython's git and its guard against unsafe protocols.
    py::object Git = Repo.attr("GitCommandWrapperType");
    Git.attr("check_unsafe_protocols")(py::str(self.attr("url")));
    py::list command;
    command.append(Git.attr("GIT_PYTHON_GIT_EXECUTABLE"));
    for (const char* part : {"clone", "-v", "--"}) command.append(py::str(part));
    command.append(self.attr("url"));
    command.append(dest_path);

    bool existed = ks::truthy(os.attr("path").attr("lexists")(dest_path));
    Run run = run_with_deadline(command, env, config.attr("CLONE_TIMEOUT"));
    if (!run.late && run.returncode.equal(py::int_(0))) return py::none();
    // What the clone made is removed; a folder that was there before is git's to clean.
    if (!existed) ks::import_module("shutil").attr("rmtree")(dest_path, py::arg("ignore_errors") = true);
    if (run.late || stalled(run.stderr_text)) {
        ks::raise(mod["UserError"],
                  py::str("The repository could not be cloned in time: it took longer than {} seconds, or the "
                          "transfer stayed below {} bytes a second for {} seconds. Nothing was kept.")
                      .format(config.attr("CLONE_TIMEOUT"), config.attr("CLONE_LOW_SPEED_LIMIT"),
                              config.attr("CLONE_LOW_SPEED_TIME")));
    }
    // Any other failure of git, as GitPython reports it.
    ks::raise(ks::import_from("git", "GitCommandError")(command, run.returncode, run.stderr_text));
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
