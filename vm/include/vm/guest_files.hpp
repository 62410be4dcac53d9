// The steps of up that render the templates: the cloud-init seed and the
// domain XML.
#pragma once

#include "vm/error.hpp"
#include "vm/host.hpp"
#include "vm/templates.hpp"
#include "vm/up_context.hpp"

namespace vm {

// The placeholder values of the domain template, in substitution order: ID,
// DOMAIN, RUN_DIR, PORT, MEM_MB, SOFT_KB (MEM_MB×1024 + 1 GiB), HARD_KB
// (MEM_MB×1024 + 2 GiB), VCPUS (as typed).
TemplateValues domain_values(const UpContext& context);

// user-data and meta-data written into the working directory (dry run too),
// then cloud-localds <work>/seed.iso <work>/user-data <work>/meta-data.
VmResult<void> seed_step(UpContext& context, Host& host);

// <work>/domain.xml, checked with virt-xml-validate when it is installed, and
// shown as planned (a recording host prints it between marker lines).
VmResult<void> domain_xml_step(UpContext& context, Host& host);

}  // namespace vm
