#include "bridge/open_pr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "policy/branch_rules.hpp"
#include "policy/config_listing.hpp"
#include "policy/github.hpp"
#include "policy/mount_table.hpp"
#include "policy/origin_record.hpp"
#include "policy/origin_remote.hpp"
#include "policy/paths.hpp"
#include "policy/pull_request_url.hpp"
#include "policy/repository_layout.hpp"
#include "policy/request_path.hpp"
#include "policy/text_rules.hpp"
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
    } fields[] = {{"repo", 4096, &args.repo},
                  {"branch", 200, &args.branch},
                  {"title", 256, &args.title},
                  {"body", 65536, &args.body}};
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

std::string last_component(std::string_view path) {
    const std::string normalized = policy::normalize_path(path);
    const std::size_t slash = normalized.rfind('/');
    if (slash == std::string::npos) return normalized;
    return normalized.substr(slash + 1);
}

bool exited_with(const ProcessOutput& output, int code) {
    return (output.status & 0x7f) == 0 && ((output.status >> 8) & 0xff) == code;
}

class Procedure {
public:
    Procedure(const OpenPrContext& context) : context_(context), runner_(*context.runner) {}

    StepValue<std::string> run(const Json& arguments);

private:
    StepValue<ProcessOutput> git(std::string_view directory, std::vector<std::string> arguments,
                                 int limit, std::optional<std::string> input = std::nullopt) {
        auto ran = runner_.git(directory, arguments, limit, std::move(input));
        if (!ran) return refuse(ran.error().message());
        return std::move(ran).value();
    }

    StepValue<std::string> git_text(std::string_view directory,
                                    std::vector<std::string> arguments) {
        auto out = git_output(runner_, directory, arguments);
        if (!out) return refuse(out.error().message);
        return std::move(out).value();
    }

    StepValue<std::vector<policy::ConfigPair>> url_rules(std::string_view root,
                                                         std::optional<std::string> scope);

    const OpenPrContext& context_;
    CommandRunner& runner_;
};

StepValue<std::vector<policy::ConfigPair>> Procedure::url_rules(std::string_view root,
                                                                std::optional<std::string> scope) {
    std::vector<std::string> arguments{"config"};
    if (scope) arguments.push_back(*scope);
    arguments.insert(arguments.end(), {"-z", "--get-regexp", "^url\\."});
    TRY_ASSIGN(ProcessOutput out, git(root, arguments, k_limit_git_read));
    if (!exited_with(out, 0) && !exited_with(out, 1))
        return refuse("could not read git url.* configuration");
    return policy::parse_config_listing(out.stdout_text);
}

StepValue<std::string> Procedure::run(const Json& arguments) {
    TRY_ASSIGN(const OpenPrArgs args, read_arguments(arguments));
    TRY(checked(policy::check_title(args.title)));
    if (args.repo.empty() || args.repo.front() != '/')
        return refuse("repo must be an absolute agent-side path");

    auto table = policy::read_mount_table(context_.mount_table_path);
    if (!table)
        return fail(OpenPrOutcome::internal(
            "OSError", fmt::format("could not read the mount table {}: {}",
                                   context_.mount_table_path, table.error().message())));

    TRY_ASSIGN(const policy::ResolvedRequest resolved,
               checked(policy::resolve_request_path(args.repo, context_.coding_root, *table,
                                                    context_.bridge_uid)));
    const std::string export_name = last_component(resolved.entry.mount_point);
    TRY_ASSIGN(const std::string recorded,
               checked(policy::read_origin_record(context_.origins_dir, export_name,
                                                  resolved.host_source)));

    TRY_ASSIGN(const std::string top,
               git_text(resolved.host_path, {"rev-parse", "--show-toplevel"}));
    TRY_ASSIGN(const std::string common,
               git_text(top, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
    TRY_ASSIGN(const std::string git_dir,
               git_text(top, {"rev-parse", "--path-format=absolute", "--git-dir"}));
    TRY_ASSIGN(const std::string root, checked(policy::check_repository_layout(
                                           top, common, git_dir, resolved.host_source,
                                           context_.coding_root, *table, context_.bridge_uid)));

    TRY_ASSIGN(const ProcessOutput head,
               git(root, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"},
                   k_limit_git_read));
    TRY_ASSIGN(const ProcessOutput main_ref,
               git(root, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/main"},
                   k_limit_git_read));
    TRY_ASSIGN(const ProcessOutput master_ref,
               git(root, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/master"},
                   k_limit_git_read));
    const std::string default_branch = policy::choose_default_branch(
        head.status == 0 ? std::optional<std::string_view>(head.stdout_text) : std::nullopt,
        main_ref.status == 0 ? policy::Presence::present : policy::Presence::absent,
        master_ref.status == 0 ? policy::Presence::present : policy::Presence::absent);

    TRY_ASSIGN(const ProcessOutput ref_format,
               git(root, {"check-ref-format", "--branch", args.branch}, k_limit_check_ref_format));
    TRY(checked(policy::check_branch(
        args.branch, default_branch,
        ref_format.status == 0 ? policy::GitRefFormat::accepted : policy::GitRefFormat::rejected)));

    TRY_ASSIGN(const ProcessOutput configured,
               git(root, {"config", "--get-all", "remote.origin.url"}, k_limit_git_read));
    if (configured.status != 0) return refuse("the repository has no origin remote");
    TRY(checked(policy::compare_configured_origin(configured.stdout_text, recorded)));

    TRY_ASSIGN(std::vector<policy::ConfigPair> global_rules, url_rules(root, "--global"));
    TRY_ASSIGN(const std::vector<policy::ConfigPair> system_rules, url_rules(root, "--system"));
    TRY_ASSIGN(const std::vector<policy::ConfigPair> effective_rules,
               url_rules(root, std::nullopt));
    global_rules.insert(global_rules.end(), system_rules.begin(), system_rules.end());
    if (!policy::find_local_url_rewrites(effective_rules, global_rules).empty())
        return refuse(
            "refusing a repository-local url.* rewrite; remove it from .git/config (it can "
            "redirect the push)");

    TRY_ASSIGN(const ProcessOutput origin_url,
               git(root, {"remote", "get-url", "origin"}, k_limit_git_read));
    if (origin_url.status != 0)
        return refuse("could not resolve origin: " + failure_detail(origin_url));
    TRY_ASSIGN(const policy::GitHubRemote remote,
               checked(policy::parse_origin_remote(support::trim(origin_url.stdout_text))));

    const std::string host(policy::GITHUB_HOST);
    auto auth =
        runner_.gh({"auth", "status", "--hostname", host}, k_limit_gh_auth_status, std::nullopt);
    if (!auth) return refuse(auth.error().message());
    if (auth->status != 0)
        return refuse("gh is not authenticated for " + host + "; run `gh auth login` as yourself");

    const std::string local_ref = "refs/heads/" + args.branch;
    TRY_ASSIGN(const std::string local_commit,
               git_text(root, {"rev-parse", "--verify", local_ref + "^{commit}"}));

    TRY_ASSIGN(const ProcessOutput listing,
               git(root, {"ls-remote", "--heads", remote.url, local_ref}, k_limit_git_ls_remote));
    if (listing.status != 0) return refuse("could not read the remote: " + failure_detail(listing));
    std::optional<std::string> remote_commit;
    std::string_view rest = listing.stdout_text;
    while (!rest.empty() && !remote_commit) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t tab = line.find('\t');
        if (tab != std::string_view::npos && line.substr(tab + 1) == local_ref)
            remote_commit = std::string(support::trim(line.substr(0, tab)));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (remote_commit && *remote_commit != local_commit)
        return refuse(
            "branch already exists on the remote at a different commit; the bridge only creates "
            "branches it pushed");
    if (!remote_commit) {
        TRY_ASSIGN(
            const ProcessOutput pushed,
            git(root,
                {"push", "--no-verify", "--porcelain", "--recurse-submodules=no",
                 "--no-follow-tags", "--signed=no", remote.url, args.branch + ":" + local_ref},
                k_limit_git_push));
        if (pushed.status != 0) return refuse("git push failed: " + failure_detail(pushed));
    }

    const std::string repository = remote.owner + "/" + remote.repo;
    auto existing = runner_.gh({"pr", "list", "--repo", repository, "--head", args.branch,
                                "--state", "open", "--limit", "1", "--json", "url"},
                               k_limit_gh_pr_list, std::nullopt);
    if (existing && existing->status == 0) {
        if (auto listed = parse_json(existing->stdout_text);
            listed && listed->is_array() && !listed->empty() && (*listed)[0].is_object()) {
            const auto url = (*listed)[0].find("url");
            if (url != (*listed)[0].end() && url->is_string() &&
                policy::is_pull_request_url(url->get_ref<const std::string&>()))
                return url->get<std::string>();
        }
    }

    auto created =
        runner_.gh({"pr", "create", "--repo", repository, "--head", args.branch, "--base",
                    default_branch, "--title=" + args.title, "--body-file", "-"},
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
