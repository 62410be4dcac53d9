/*
 * Renders the libvirt domain XML for a run from the template of the configured domain type. It
 * writes the result to domain.xml in the work directory and schema-checks it when
 * virt-xml-validate is installed.
 */
#include <fmt/format.h>

#include "vm/domain_type.hpp"
#include "vm/guest_files.hpp"
#include "vm/values.hpp"
#include "vm/work_dir.hpp"

namespace vm {

namespace {

// Soft and hard memory limits sit this far above the guest's own memory.
constexpr std::uint64_t k_soft_extra_kib = 1048576;  // 1 GiB above the guest
constexpr std::uint64_t k_hard_extra_kib = 2097152;  // 2 GiB above the guest

}  // namespace

TemplateValues domain_values(const UpContext& context) {
    // E.g. mem_mib 4096 gives 4194304 KiB, SOFT_KB 5242880 and HARD_KB 6291456.
    const std::uint64_t mem_kib = context.mem_mib * 1024;
    return {
        {"ID", context.names.id},
        {"DOMAIN", context.names.domain},
        {"RUN_DIR", display(context.names.run_dir)},
        {"PORT", std::to_string(context.port)},
        {"MEM_MB", std::to_string(context.mem_mib)},
        {"SOFT_KB", std::to_string(mem_kib + k_soft_extra_kib)},
        {"HARD_KB", std::to_string(mem_kib + k_hard_extra_kib)},
        {"VCPUS", context.cpus},
    };
}

VmResult<void> domain_xml_step(UpContext& context, Host& host) {
    const std::string xml =
        render_template(domain_template(context.settings.domain_type), domain_values(context));
    const std::string path = join_path(context.work_dir, "domain.xml");
    TRY(write_text_file(path, xml));
    // Without the validator the file is used unchecked, with only a notice.
    if (host.has_program("virt-xml-validate")) {
        const auto valid =
            host.runner().run_step_command(plain("virt-xml-validate", {path, "domain"}));
        if (!valid)
            return fail_with(fmt::format("rendered {} is not a valid libvirt domain ({})",
                                         display(path), valid.error().message));
    } else {
        say(host.console(), "    virt-xml-validate not found; skipping schema check");
    }
    // SystemHost ignores this; RecordingHost prints the whole XML between markers.
    host.show_planned("domain.xml", xml);
    return {};
}

}  // namespace vm
