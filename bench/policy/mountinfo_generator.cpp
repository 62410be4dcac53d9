/*
 * Builds a mount table's text line by line from a fixed-seed 64-bit Mersenne Twister, so the same
 * shape always yields the same bytes. Generator first writes twelve fixed base-system lines, then
 * spreads the idmapped export lines evenly through the remaining lines and fills the gaps with
 * filler lines whose kind depends on shape.others. Every line passes through line(), which takes
 * the mount id from the running line count and picks a parent among earlier ids, so lines_ is both
 * the counter and the id source. Export roots and the bind roots both come from projects_parent,
 * so binds and exports share the same three user directories.
 */
#include "mountinfo_generator.hpp"

#include <fmt/format.h>

#include <iterator>
#include <random>
#include <string_view>
#include <vector>

namespace bench_policy {
namespace {

// Device of the file system that holds /home, the exported directories and
// some bind mounts.
constexpr std::string_view k_home_device = "259:2";

// projects_parent cycles through these by n modulo three.
constexpr std::string_view k_users[] = {"alice", "bob", "carol"};

class Generator {
public:
    explicit Generator(const MountinfoShape& shape) : shape_(shape) {}

    std::string run() {
        base_system();
        // Export k goes at body line k * body / exports: spread evenly.
        const std::size_t base = lines_;
        // Example with 10,000 lines and 100 exports: base is 12 and body 9,988, so export 0 is the
        // 13th line, export 1 waits until body offset 99 (9,988 / 100) and export 2 until 199
        // (19,976 / 100).
        const std::size_t body = shape_.lines - base;
        std::size_t next_export = 0;
        // Each pass writes exactly one line, either an export or a filler, so the loop stops at
        // exactly shape.lines.
        while (lines_ < shape_.lines) {
            if (next_export < shape_.exports &&
                lines_ - base >= next_export * body / shape_.exports) {
                export_mount(next_export++);
            } else {
                filler();
            }
        }
        // Moving text_ out leaves it empty, so a Generator serves a single run, which is how
        // generate_mountinfo uses it.
        return std::move(text_);
    }

private:
    // Each character is drawn on its own as random_() % 16, giving lower-case hexadecimal of the
    // requested length.
    std::string hex(std::size_t digits) {
        static constexpr char k_digits[] = "0123456789abcdef";
        std::string out(digits, '0');
        for (char& c : out)
            c = k_digits[random_() % 16];
        return out;
    }

    std::string uuid() {
        return fmt::format("{}-{}-{}-{}-{}", hex(8), hex(4), hex(4), hex(4), hex(12));
    }

    // Writes the fields in mountinfo order: id, parent, device, root, mount point, options, the
    // optional fields, the " - " separator, then type, source and super options; an empty optional
    // field drops its leading space too.
    void line(std::string_view device, std::string_view root, std::string_view mount_point,
              std::string_view options, std::string_view optional, std::string_view fs_type,
              std::string_view source, std::string_view super_options) {
        // Ids start at 22; the first two lines get parent 1, and later lines get a random earlier
        // id, e.g. with five lines written the parent is one of 22 to 26.
        const std::size_t id = 22 + lines_;
        const std::size_t parent = lines_ < 2 ? 1 : 22 + random_() % lines_;
        fmt::format_to(std::back_inserter(text_), "{} {} {} {} {} {}{}{} - {} {} {}\n", id, parent,
                       device, root, mount_point, options, optional.empty() ? "" : " ", optional,
                       fs_type, source, super_options);
        ++lines_;
    }

    // Random peer groups run from 1 to 900; exports use 900 + n.
    std::string shared() { return fmt::format("shared:{}", 1 + random_() % 900); }

    void base_system() {
        line("259:1", "/", "/", "rw,relatime", "shared:1", "ext4", "/dev/nvme0n1p1",
             "rw,errors=remount-ro");
        line("0:21", "/", "/proc", "rw,nosuid,nodev,noexec,relatime", "shared:12", "proc", "proc",
             "rw");
        line("0:22", "/", "/sys", "rw,nosuid,nodev,noexec,relatime", "shared:2", "sysfs", "sysfs",
             "rw");
        line("0:6", "/", "/dev", "rw,nosuid,relatime", "shared:7", "devtmpfs", "udev",
             "rw,size=16334164k,nr_inodes=4083541,mode=755,inode64");
        line("0:24", "/", "/dev/shm", "rw,nosuid,nodev", "shared:8", "tmpfs", "tmpfs",
             "rw,inode64");
        line("0:25", "/", "/run", "rw,nosuid,nodev,noexec,relatime", "shared:5", "tmpfs", "tmpfs",
             "rw,size=3266836k,mode=755,inode64");
        line("0:26", "/", "/sys/fs/cgroup", "rw,nosuid,nodev,noexec,relatime", "shared:9",
             "cgroup2", "cgroup2", "rw,nsdelegate,memory_recursiveprot");
        line(k_home_device, "/", "/home", "rw,relatime", "shared:30", "ext4", "/dev/nvme0n1p2",
             "rw,errors=remount-ro");
        line(k_home_device, "/docker", "/var/lib/docker", "rw,relatime", "shared:31", "ext4",
             "/dev/nvme0n1p2", "rw,errors=remount-ro");
        line(k_home_device, "/srv/data", "/data", "rw,relatime", "shared:32", "ext4",
             "/dev/nvme0n1p2", "rw,errors=remount-ro");
        line("259:1", "/var/lib/opencode-agent", "/var/lib/opencode-agent", "rw,relatime",
             "shared:33", "ext4", "/dev/nvme0n1p1", "rw,errors=remount-ro");
        line("0:27", "/", "/boot/efi", "rw,relatime", "shared:34", "vfat", "/dev/nvme0n1p3",
             "rw,fmask=0077,dmask=0077,codepage=437,iocharset=ascii,shortname=mixed,utf8,errors="
             "remount-ro");
    }

    // Every seventh name from n = 3 carries spaces in mountinfo's octal escape, e.g. n = 3 gives
    // root "/alice/src/my\040project\0403". The mount point adds eight random hex digits, so it
    // never equals the root's last component. master:30 follows /home's shared:30.
    void export_mount(std::size_t n) {
        // Some project directories have spaces in their names.
        const std::string name =
            n % 7 == 3 ? fmt::format("my\\040project\\040{}", n) : fmt::format("project-{}", n);
        line(k_home_device, fmt::format("{}/{}", projects_parent(n), name),
             fmt::format("{}/{}-{}", k_coding_root, name, hex(8)),
             "rw,nosuid,nodev,relatime,idmapped", fmt::format("shared:{} master:30", 900 + n),
             "ext4", "/dev/nvme0n1p2", "rw,errors=remount-ro");
    }

    // With binds_of_projects_parent every filler line mounts one user's whole project directory,
    // e.g. the 13th line (lines_ 12) binds "/alice/src" at binds_dir/000012, so each bind exposes
    // every export of that user.
    void filler() {
        if (shape_.others == OtherMounts::binds_of_projects_parent) {
            const std::size_t n = lines_;
            line(k_home_device, projects_parent(n), fmt::format("{}/{:06}", shape_.binds_dir, n),
                 "rw,relatime", "master:30", "ext4", "/dev/nvme0n1p2", "rw,errors=remount-ro");
            return;
        }
        // Cases 0 and 1 share the overlay branch, so container overlays make about a quarter of
        // the filler and each other kind an eighth.
        switch (random_() % 8) {
            case 0:
            case 1: {
                const std::string layer = hex(64);
                line(fmt::format("0:{}", 100 + random_() % 5000), "/",
                     fmt::format("/var/lib/docker/overlay2/{}/merged", layer), "rw,relatime",
                     shared(), "overlay", "overlay",
                     fmt::format("rw,lowerdir=/var/lib/docker/overlay2/l/{}:/var/lib/docker/"
                                 "overlay2/l/{}:/var/lib/docker/overlay2/l/{},upperdir=/var/lib/"
                                 "docker/overlay2/{}/diff,workdir=/var/lib/docker/overlay2/{}/work,"
                                 "nouserxattr",
                                 hex(26), hex(26), hex(26), layer, layer));
                break;
            }
            case 2: {
                static constexpr std::string_view k_snaps[] = {"core20",        "core22", "firefox",
                                                               "gnome-42-2204", "snapd",  "lxd"};
                // The same loop number names both the device minor and the /dev/loop source.
                const std::size_t loop = random_() % 200;
                line(fmt::format("7:{}", loop), "/",
                     fmt::format("/snap/{}/{}", k_snaps[random_() % 6], 1000 + random_() % 9000),
                     "ro,nodev,relatime", shared(), "squashfs", fmt::format("/dev/loop{}", loop),
                     "ro,errors=continue,threads=single");
                break;
            }
            case 3: {
                const std::string pod = uuid();
                line(fmt::format("0:{}", 6000 + random_() % 4000), "/",
                     fmt::format("/var/lib/kubelet/pods/{}/volumes/kubernetes.io~projected/"
                                 "kube-api-access-{}",
                                 pod, hex(5)),
                     "rw,relatime", shared(), "tmpfs", "tmpfs", "rw,size=174080k,inode64");
                break;
            }
            case 4:
                line("0:4", fmt::format("net:[40265{}]", 31000 + random_() % 9000),
                     fmt::format("/run/netns/cni-{}", uuid()), "rw", shared(), "nsfs", "nsfs",
                     "rw");
                break;
            case 5: {
                // The one uid appears in the mount point and in both uid= and gid= options.
                const std::size_t uid = 1000 + random_() % 400;
                line(fmt::format("0:{}", 50 + random_() % 40), "/",
                     fmt::format("/run/user/{}", uid), "rw,nosuid,nodev,relatime", shared(),
                     "tmpfs", "tmpfs",
                     fmt::format("rw,size=3266832k,nr_inodes=816708,mode=700,uid={},gid={},inode64",
                                 uid, uid));
                break;
            }
            case 6:
                // Bind mounts of the home file system into containers; same
                // device as the exports, outside the coding root.
                line(k_home_device, fmt::format("/docker/volumes/{}/_data", hex(64)),
                     fmt::format("/var/lib/docker/overlay2/{}/merged/data", hex(64)), "rw,relatime",
                     "master:30", "ext4", "/dev/nvme0n1p2", "rw,errors=remount-ro");
                break;
            default: {
                const std::size_t n = random_() % 100;
                // n picks the user, label and device letter together: n = 42 gives /media/u2,
                // "USB\040Drive\04042" and /dev/sdd1 ('b' + 42 % 20).
                line(fmt::format("8:{}", 1 + random_() % 64), "/",
                     fmt::format("/media/u{}/USB\\040Drive\\040{}", n % 5, n),
                     "rw,nosuid,nodev,relatime", shared(), "vfat",
                     fmt::format("/dev/sd{}1", static_cast<char>('b' + n % 20)),
                     "rw,fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1,shortname=mixed,"
                     "showexec,utf8,flush,errors=remount-ro");
                break;
            }
        }
    }

    MountinfoShape shape_;
    // A constant seed keeps the table identical from run to run, so timings compare like with
    // like.
    std::mt19937_64 random_{20240611};
    std::string text_;
    // Lines written so far; also the base of each new line's id.
    std::size_t lines_ = 0;
};

}  // namespace

// For example n = 4 gives "/bob/src".
std::string projects_parent(std::size_t n) {
    return fmt::format("/{}/src", k_users[n % std::size(k_users)]);
}

std::string generate_mountinfo(const MountinfoShape& shape) {
    return Generator(shape).run();
}

}  // namespace bench_policy
