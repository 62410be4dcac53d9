#include "bridge/open_pr.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bridge/git_files.hpp"
#include "names/shared_names.hpp"
#include "policy/branch_rules.hpp"
#include "policy/canonical_path.hpp"
#include "policy/config_listing.hpp"
#include "policy/github.hpp"
#include "policy/mount_table.hpp"
#include "policy/origin_record.hpp"
#include "policy/origin_remote.hpp"
#include "policy/pull_request_url.hpp"
#include "policy/repository_layout.hpp"
#include "policy/request_path.hpp"
#include "policy/text_rules.hpp"
#include "support/path.hpp"
#include "support/utf8.hpp"

namespace bridge {
namespace {

using support::fail;

struct OpenPrArgs {
    std::string repo;
    std::string branch;
    std::string title;
    std::string body;
};

// The outcome that ends the procedure early (a refusal or an internal
// failure) travels as the error of these results, so TRY passes it up.
template <class T>
using StepValue = support::Result<T, OpenPrOutcome>;

support::Failure<OpenPrOutcome> refuse(std::string message) {
    return fail(OpenPrOutcome::refused(std::move(message)));
}

support::Failure<OpenPrOutcome> refuse(const policy::Refusal& refusal) {
    if (refusal.kind == policy::RefusalKind::not_exported)
        return fail(OpenPrOutcome::not_exported(refusal.message));
    return fail(OpenPrOutcome::refused(refusal.message));
}

// A policy check's result with its refusal turned into the outcome.
template <class T>
StepValue<T> checked(policy::Checked<T> result) {
    if (!result) return refuse(result.error());
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(result).value();
}

// Steps 1 and 2: no member besides the four, each a string without NUL within
// its limit.
StepValue<OpenPrArgs> read_arguments(const Json& arguments) {
    static constexpr std::string_view k_known[] = {"repo", "branch", "title", "body"};
    std::vector<std::string> extra;
    for (const auto& item : arguments.items()) {
        const std::string& key = item.key();
        if (std::find(std::begin(k_known), std::end(k_known), key) == std::end(k_known))
            extra.push_back(key);
    }
    if (!extra.empty()) {
        std::sort(extra.begin(), extra.end());
        std::string joined;
        for (const std::string& name : extra) {
            if (!joined.empty()) joined += ", ";
            joined += name;
        }
        return refuse("unknown argument(s): " + joined);
    }
    OpenPrArgs args;
    const struct {
        const char* name;
        std::size_t limit;
        std::string* target;
    } fields[] = {{"repo", names::k_max_repo_bytes, &args.repo},
                  {"branch", names::k_max_branch_bytes, &args.branch},
                  {"title", names::k_max_title_bytes, &args.title},
                  {"body", names::k_max_body_bytes, &args.body}};
    for (const auto& field : fields) {
        const auto found = arguments.find(field.name);
        if (found == arguments.end() || !found->is_string())
            return refuse(fmt::format("{} must be a string", field.name));
        const std::string& value = found->get_ref<const std::string&>();
        if (value.find('\0') != std::string::npos)
            return refuse(fmt::format("{} contains a NUL byte", field.name));
        if (value.size() > field.limit)
            return refuse(fmt::format("{} is longer than {} bytes", field.name, field.limit));
        *field.target = value;
    }
    return args;
}

bool exited_with(const ProcessOutput& output, int code) {
    return (output.status & 0x7f) == 0 && ((output.status >> 8) & 0xff) == code;
}

// The short name of a remote-tracking ref ("origin/main"), as git
// symbolic-ref --short prints it.
std::optional<std::string> short_remote_name(std::string_view target) {
    constexpr std::string_view prefix = "refs/remotes/";
    if (target.substr(0, prefix.size()) != prefix) return std::nullopt;
    return std::string(target.substr(prefix.size()));
}

// What `git ls-remote --symref <remote> HEAD refs/heads/<branch>` printed:
// the branch HEAD names and the commit of `ref`.
struct RemoteView {
    std::optional<std::string> head_branch;
    std::optional<std::string> commit;
};

RemoteView read_listing(std::string_view listing, std::string_view ref) {
    RemoteView view;
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        const std::string_view value = line.substr(0, tab);
        const std::string_view name = line.substr(tab + 1);
        constexpr std::string_view symref = "ref: refs/heads/";
        if (name == "HEAD" && value.substr(0, symref.size()) == symref)
            view.head_branch = std::string(value.substr(symref.size()));
        else if (name == ref && !view.commit)
            view.commit = std::string(support::trim(value));
    }
    return view;
}

// The live export a request names, and the origin recorded for it.
struct ExportedRequest {
    policy::ResolvedRequest resolved;
    std::string name;      // the export's name, the last component of its mount point
    std::string recorded;  // the origin recorded when the export was made
    // The recorded origin as a GitHub remote: the push goes there, never to a
    // URL the export names.
    policy::GitHubRemote remote;
};

class Procedure {
public:
    Procedure(const OpenPrContext& context) : context_(context), runner_(*context.runner) {}

    StepValue<std::string> run(const Json& arguments);

private:
    // git in the export, only to learn its layout (see run); its messages are
    // not passed on, since git may quote files the agent named.
    StepValue<std::string> layout(std::string_view directory, std::vector<std::string> arguments) {
        auto out = git_output(runner_, directory, arguments);
        if (!out) return refuse("not a git repository (git rev-parse failed)");
        return std::move(out).value();
    }

    // git in the bridge's own repository.
    StepValue<ProcessOutput> git(std::vector<std::string> arguments, int limit,
                                 std::optional<std::string> input = std::nullopt) {
        arguments.insert(arguments.begin(), "--git-dir=" + push_repository_);
        auto ran = runner_.git(push_repository_, arguments, limit, std::move(input));
        if (!ran) return refuse(ran.error().message());
        return std::move(ran).value();
    }

    // A value of the export's configuration, read by git from the bytes the
    // bridge read (no includes, nothing run).
    StepValue<ProcessOutput> export_config(const std::string& config,
                                           std::vector<std::string> query) {
        query.insert(query.begin(), {"config", "--no-includes", "--file", "-"});
        return git(std::move(query), k_limit_git_read, config);
    }

    // The steps of run, in their order.
    StepValue<OpenPrArgs> check_arguments(const Json& arguments);
    StepValue<std::vector<policy::MountEntry>> read_mount_table();
    StepValue<ExportedRequest> find_export(const std::string& repo,
                                           const std::vector<policy::MountEntry>& table);
    StepValue<ExportGitDir> check_repository(const ExportedRequest& request,
                                             const std::vector<policy::MountEntry>& table);
    StepValue<void> prepare_push(const ExportedRequest& request);
    StepValue<void> check_configured_origin(const ExportGitDir& repository,
                                            const std::string& recorded);
    StepValue<std::string> check_branch(const ExportGitDir& repository, const std::string& branch);
    StepValue<std::string> local_commit(const ExportGitDir& repository, const std::string& branch);
    StepValue<void> check_gh_login();
    StepValue<std::string> push_branch(const ExportGitDir& repository, const std::string& branch,
                                       const std::string& commit, const std::string& local_default);
    std::optional<std::string> existing_pull_request(const policy::GitHubRemote& remote,
                                                     const std::string& branch);
    StepValue<std::string> create_pull_request(const policy::GitHubRemote& remote,
                                               const OpenPrArgs& args, const std::string& base);

    StepValue<ExportGitDir> open_git_directory(const std::string& common,
                                               const policy::ResolvedRequest& resolved,
                                               const std::vector<policy::MountEntry>& table);
    StepValue<std::string> default_branch(const ExportGitDir& repository);

    const OpenPrContext& context_;
    CommandRunner& runner_;
    std::string push_repository_;
    support::UniqueFd push_objects_;
};

// The common directory opened from its export's host directory, every
// component below it without links: what was checked by path above is only
// read through this descriptor.
StepValue<ExportGitDir> Procedure::open_git_directory(
    const std::string& common, const policy::ResolvedRequest& resolved,
    const std::vector<policy::MountEntry>& table) {
    TRY_ASSIGN(const policy::GitDirectoryPlace place,
               checked(policy::locate_git_directory(policy::canonicalize_or_normalize(common),
                                                    resolved.host_source, context_.coding_root,
                                                    table, context_.bridge_uid)));
    auto source = open_without_links(AT_FDCWD, place.source, O_RDONLY | O_DIRECTORY);
    if (!source) return refuse("could not open the export: " + source.error().message());
    auto directory = place.relative.empty()
                         ? std::move(source)
                         : open_beneath(source->get(), place.relative, O_RDONLY | O_DIRECTORY);
    if (!directory)
        return refuse("could not open the git directory: " + directory.error().message());
    auto adopted = ExportGitDir::adopt(std::move(*directory), context_.bridge_uid);
    if (!adopted) return refuse(adopted.error());
    return std::move(*adopted);
}

// The default branch as the export's remote-tracking refs name it (read as
// data); the remote's own HEAD is checked again before the push.
StepValue<std::string> Procedure::default_branch(const ExportGitDir& repository) {
    auto head = repository.read_ref("refs/remotes/origin/HEAD");
    if (!head) return refuse(head.error());
    std::optional<std::string> head_name;
    if (*head && (*head)->target) head_name = short_remote_name(*(*head)->target);
    const auto presence = [&](const char* name) {
        auto ref = repository.read_ref(name);
        return ref && *ref && (*ref)->id ? policy::Presence::present : policy::Presence::absent;
    };
    return policy::choose_default_branch(
        head_name ? std::optional<std::string_view>(*head_name) : std::nullopt,
        presence("refs/remotes/origin/main"), presence("refs/remotes/origin/master"));
}

// Cheap and local checks first; nothing reaches the network before every
// local check has passed, and the branch is pushed only when the remote holds
// no different commit under its name.
StepValue<std::string> Procedure::run(const Json& arguments) {
    TRY_ASSIGN(const OpenPrArgs args, check_arguments(arguments));
    TRY_ASSIGN(const std::vector<policy::MountEntry> table, read_mount_table());
    TRY_ASSIGN(const ExportedRequest request, find_export(args.repo, table));
    TRY_ASSIGN(const ExportGitDir repository, check_repository(request, table));
    TRY(prepare_push(request));
    TRY(check_configured_origin(repository, request.recorded));
    TRY_ASSIGN(const std::string local_default, check_branch(repository, args.branch));
    TRY_ASSIGN(const std::string commit, local_commit(repository, args.branch));
    TRY(check_gh_login());
    TRY_ASSIGN(const std::string base, push_branch(repository, args.branch, commit, local_default));
    if (auto url = existing_pull_request(request.remote, args.branch)) return std::move(*url);
    return create_pull_request(request.remote, args, base);
}

// The four arguments within their limits, a one-line title and a body
// without control characters, and an absolute path.
StepValue<OpenPrArgs> Procedure::check_arguments(const Json& arguments) {
    TRY_ASSIGN(OpenPrArgs args, read_arguments(arguments));
    TRY(checked(policy::check_title(args.title)));
    TRY(checked(policy::check_body(args.body)));
    if (args.repo.empty() || args.repo.front() != '/')
        return refuse("repo must be an absolute agent-side path");
    return args;
}

// The one internal failure: the mount table cannot be read.
StepValue<std::vector<policy::MountEntry>> Procedure::read_mount_table() {
    auto table = policy::read_mount_table(context_.mount_table_path);
    if (!table)
        return fail(OpenPrOutcome::internal(
            "OSError", fmt::format("could not read the mount table {}: {}",
                                   context_.mount_table_path, table.error().message())));
    return std::move(table).value();
}

// The live export of the human that holds `repo`, and its recorded origin.
StepValue<ExportedRequest> Procedure::find_export(const std::string& repo,
                                                  const std::vector<policy::MountEntry>& table) {
    TRY_ASSIGN(policy::ResolvedRequest resolved,
               checked(policy::resolve_request_path(repo, context_.coding_root, table,
                                                    context_.bridge_uid)));
    std::string name =
        support::last_component(support::normalize_path(resolved.entry.mount_point)).value_or("");
    TRY_ASSIGN(std::string recorded, checked(policy::read_origin_record(context_.origins_dir, name,
                                                                        resolved.host_source)));
    TRY_ASSIGN(policy::GitHubRemote remote,
               checked(policy::parse_origin_remote(support::trim(recorded))));
    return ExportedRequest{std::move(resolved), std::move(name), std::move(recorded),
                           std::move(remote)};
}

// The repository's layout, checked against the exports, and its git directory
// opened without links; a repository with alternates is refused.
StepValue<ExportGitDir> Procedure::check_repository(const ExportedRequest& request,
                                                    const std::vector<policy::MountEntry>& table) {
    // The only git commands with the export as their repository: rev-parse
    // prints where the work tree and the git directories are. It reads the
    // export's configuration but runs no program (no hook, no pager, no
    // fsmonitor, no alias of a built-in), and its answers are only paths,
    // checked against the exports below.
    const policy::ResolvedRequest& resolved = request.resolved;
    TRY_ASSIGN(const std::string top, layout(resolved.host_path, {"rev-parse", "--show-toplevel"}));
    TRY_ASSIGN(const std::string common,
               layout(top, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
    TRY_ASSIGN(const std::string git_dir,
               layout(top, {"rev-parse", "--path-format=absolute", "--git-dir"}));
    TRY(checked(policy::check_repository_layout(top, common, git_dir, resolved.host_source,
                                                context_.coding_root, table, context_.bridge_uid)));
    TRY_ASSIGN(ExportGitDir repository, open_git_directory(common, resolved, table));
    auto alternates = repository.has_alternates();
    if (!alternates) return refuse(alternates.error());
    if (*alternates)
        return refuse(
            "refusing a repository with git alternates; they can read objects outside the "
            "export");
    return repository;
}

// The bridge's own repository for this export, from which git pushes.
StepValue<void> Procedure::prepare_push(const ExportedRequest& request) {
    auto state = prepare_push_repository(context_.state_dir, request.name, request.remote.url,
                                         push_objects_);
    if (!state) return refuse("could not prepare the bridge's repository: " + state.error());
    push_repository_ = std::move(*state);
    return {};
}

// The export's configuration, as data: clear refusals for the agent. The
// push does not depend on them; it reads only the bridge's repository.
StepValue<void> Procedure::check_configured_origin(const ExportGitDir& repository,
                                                   const std::string& recorded) {
    auto config = repository.read_config();
    if (!config) return refuse(config.error());
    TRY_ASSIGN(const ProcessOutput configured,
               export_config(*config, {"--get-all", "remote.origin.url"}));
    if (configured.status != 0) return refuse("the repository has no origin remote");
    TRY(checked(policy::compare_configured_origin(configured.stdout_text, recorded)));
    TRY_ASSIGN(const ProcessOutput rewrites,
               export_config(*config, {"-z", "--get-regexp", "^url\\."}));
    if (!exited_with(rewrites, 0) && !exited_with(rewrites, 1))
        return refuse("could not read git url.* configuration");
    if (!policy::parse_config_listing(rewrites.stdout_text).empty())
        return refuse(
            "refusing a repository-local url.* rewrite; remove it from .git/config (it can "
            "redirect the push)");
    return {};
}

// The branch name against git's rules and the policy's; gives the default
// branch as the export's remote-tracking refs name it.
StepValue<std::string> Procedure::check_branch(const ExportGitDir& repository,
                                               const std::string& branch) {
    TRY_ASSIGN(std::string local_default, default_branch(repository));
    TRY_ASSIGN(const ProcessOutput ref_format,
               git({"check-ref-format", "--branch", branch}, k_limit_check_ref_format));
    TRY(checked(policy::check_branch(
        branch, local_default,
        ref_format.status == 0 ? policy::GitRefFormat::accepted : policy::GitRefFormat::rejected)));
    return local_default;
}

// The commit the local branch names, read as data.
StepValue<std::string> Procedure::local_commit(const ExportGitDir& repository,
                                               const std::string& branch) {
    auto branch_ref = repository.read_ref("refs/heads/" + branch);
    if (!branch_ref) return refuse(branch_ref.error());
    if (!*branch_ref || !(*branch_ref)->id)
        return refuse("branch " + branch + " does not exist in the repository");
    return *(*branch_ref)->id;
}

// gh is logged in for the GitHub host.
StepValue<void> Procedure::check_gh_login() {
    const std::string host(policy::GITHUB_HOST);
    auto auth =
        runner_.gh({"auth", "status", "--hostname", host}, k_limit_gh_auth_status, std::nullopt);
    if (!auth) return refuse(auth.error().message());
    if (auth->status != 0)
        return refuse("gh is not authenticated for " + host + "; run `gh auth login` as yourself");
    return {};
}

// The remote's default branch and its commit of the branch: a branch already
// there at the same commit is not pushed again, one at another commit is
// refused. Gives the base of the pull request.
StepValue<std::string> Procedure::push_branch(const ExportGitDir& repository,
                                              const std::string& branch, const std::string& commit,
                                              const std::string& local_default) {
    const std::string local_ref = "refs/heads/" + branch;
    TRY_ASSIGN(const ProcessOutput listing,
               git({"ls-remote", "--symref", "origin", "HEAD", local_ref}, k_limit_git_ls_remote));
    if (listing.status != 0) return refuse("could not read the remote: " + failure_detail(listing));
    const RemoteView seen = read_listing(listing.stdout_text, local_ref);
    std::string base = seen.head_branch.value_or(local_default);
    if (base == branch) return refuse("refusing to open a PR from the default branch");
    if (seen.commit && *seen.commit != commit)
        return refuse(
            "branch already exists on the remote at a different commit; the bridge only creates "
            "branches it pushed");
    if (!seen.commit) {
        auto copied = repository.copy_objects_to(push_objects_.get());
        if (!copied) return refuse("could not copy the repository's objects: " + copied.error());
        TRY_ASSIGN(const ProcessOutput pushed,
                   git({"push", "--no-verify", "--porcelain", "--recurse-submodules=no",
                        "--no-follow-tags", "--signed=no", "origin", commit + ":" + local_ref},
                       k_limit_git_push));
        if (pushed.status != 0) return refuse("git push failed: " + failure_detail(pushed));
    }
    return base;
}

// An open pull request for the branch, when gh lists one; any failure of this
// look-up is no pull request.
std::optional<std::string> Procedure::existing_pull_request(const policy::GitHubRemote& remote,
                                                            const std::string& branch) {
    auto existing = runner_.gh({"pr", "list", "--repo", remote.owner + "/" + remote.repo, "--head",
                                branch, "--state", "open", "--limit", "1", "--json", "url"},
                               k_limit_gh_pr_list, std::nullopt);
    if (!existing || existing->status != 0) return std::nullopt;
    const auto listed = support::parse_json(existing->stdout_text);
    if (!listed || !listed->is_array() || listed->empty() || !(*listed)[0].is_object())
        return std::nullopt;
    const support::Json* url = support::find_member((*listed)[0], "url");
    if (url == nullptr || !url->is_string() ||
        !policy::is_pull_request_url(url->get_ref<const std::string&>()))
        return std::nullopt;
    return url->get<std::string>();
}

// A new pull request; its URL as gh printed it.
StepValue<std::string> Procedure::create_pull_request(const policy::GitHubRemote& remote,
                                                      const OpenPrArgs& args,
                                                      const std::string& base) {
    auto created =
        runner_.gh({"pr", "create", "--repo", remote.owner + "/" + remote.repo, "--head",
                    args.branch, "--base", base, "--title=" + args.title, "--body-file", "-"},
                   k_limit_gh_pr_create, args.body);
    if (!created) return refuse(created.error().message());
    if (created->status != 0) return refuse("gh pr create failed: " + failure_detail(*created));
    auto url = policy::find_pull_request_url(created->stdout_text + "\n" + created->stderr_text);
    if (!url) return refuse("gh pr create did not print a pull-request URL");
    return *url;
}

}  // namespace

OpenPrOutcome open_pr(const Json& arguments, const OpenPrContext& context) {
    Procedure procedure(context);
    auto outcome = procedure.run(arguments);
    if (!outcome) return std::move(outcome).error();
    return OpenPrOutcome::succeeded(std::move(outcome).value());
}

}  // namespace bridge
