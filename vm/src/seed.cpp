/*
 * Builds the cloud-init NoCloud seed for a run. It renders user-data from the run ID and public
 * key, renders meta-data from the ID, and writes both into the work directory. It then runs
 * cloud-localds to pack the two files into seed.iso in that same directory.
 */
#include "vm/guest_files.hpp"
#include "vm/values.hpp"
#include "vm/work_dir.hpp"

namespace vm {

VmResult<void> seed_step(UpContext& context, Host& host) {
    const std::string& id = context.names.id;
    const std::string user_data =
        render_template(k_user_data_template, {{"ID", id}, {"PUBKEY", context.public_key}});
    const std::string meta_data = render_template(k_meta_data_template, {{"ID", id}});
    const std::string user_data_path = join_path(context.work_dir, "user-data");
    const std::string meta_data_path = join_path(context.work_dir, "meta-data");
    TRY(write_text_file(user_data_path, user_data));
    TRY(write_text_file(meta_data_path, meta_data));
    return host.runner().run_step_command(
        plain("cloud-localds",
              {join_path(context.work_dir, "seed.iso"), user_data_path, meta_data_path}));
}

}  // namespace vm
