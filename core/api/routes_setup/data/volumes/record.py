#!/usr/bin/env python3
"""Records the volume facts of a FAT32 and an exFAT volume for the folder
check tests, on machines whose kernel cannot mount them.

Makes each volume with the file system's own mkfs (dosfstools, exfatprogs)
in an image file and reads the numbers statfs(2) gives for it from the
volume's own boot records, as the kernel's vfat and exfat drivers compute
them: the block size is the cluster size, the blocks are the data clusters,
the free blocks are those the volume marks free (FSInfo for FAT32, the
allocation bitmap for exFAT). The mountinfo line is the one the kernel
writes for such a volume mounted by a desktop's automounter.

  python3 record.py OUT_DIR
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

MIB = 1 << 20


def fat32(path):
    with open(path, "rb") as f:
        boot = f.read(512)
        bps, spc, rsvd, nfats = struct.unpack_from("<HBHB", boot, 11)
        tot16 = struct.unpack_from("<H", boot, 19)[0]
        tot32, fatsz = struct.unpack_from("<II", boot, 32)
        fsinfo_sector = struct.unpack_from("<H", boot, 48)[0]
        f.seek(fsinfo_sector * bps)
        fsinfo = f.read(512)
    assert fsinfo[0:4] == b"RRaA" and fsinfo[484:488] == b"rrAa"
    total = tot16 or tot32
    clusters = (total - rsvd - nfats * fatsz) // spc
    free = struct.unpack_from("<I", fsinfo, 488)[0]
    return {"f_frsize": bps * spc, "f_blocks": clusters, "f_bavail": free}


def exfat(path):
    with open(path, "rb") as f:
        boot = f.read(512)
        heap_offset, cluster_count, root_cluster = struct.unpack_from("<III", boot, 88)
        bps = 1 << boot[108]
        spc = 1 << boot[109]
        csize = bps * spc

        def cluster(n):
            f.seek(heap_offset * bps + (n - 2) * csize)
            return f.read(csize)

        root = cluster(root_cluster)
        for off in range(0, len(root), 32):
            if root[off] == 0x81:  # the allocation bitmap's entry
                first, length = struct.unpack_from("<IQ", root, off + 20)
                break
        else:
            raise SystemExit("no allocation bitmap")
        bitmap = b""
        n = first
        while len(bitmap) < length:  # a new volume's bitmap is contiguous
            bitmap += cluster(n)
            n += 1
        bitmap = bitmap[:length]
    used = sum(bin(b).count("1") for b in bitmap[: (cluster_count + 7) // 8])
    return {"f_frsize": csize, "f_blocks": cluster_count, "f_bavail": cluster_count - used}


def make(tool_args, size):
    fd, path = tempfile.mkstemp(suffix=".img")
    os.close(fd)
    os.truncate(path, size)
    subprocess.run(tool_args + [path], check=True, capture_output=True)
    return path


def main(out):
    cases = [
        ("fat32", ["mkfs.fat", "-F", "32", "-n", "STICK"], 256 * MIB, fat32,
         "45 29 8:17 / /media/me/STICK rw,nosuid,nodev,relatime shared:70 - vfat /dev/sdb1 "
         "rw,fmask=0022,dmask=0022,codepage=437,iocharset=ascii,shortname=mixed,showexec,utf8,flush,errors=remount-ro"),
        ("exfat", ["mkfs.exfat", "-L", "CARD"], 512 * MIB, exfat,
         "46 29 8:33 / /media/me/CARD rw,nosuid,nodev,relatime shared:72 - exfat /dev/sdc1 "
         "rw,fmask=0022,dmask=0022,iocharset=utf8,errors=remount-ro"),
    ]
    for name, tool, size, read, line in cases:
        image = make(tool, size)
        try:
            facts = read(image)
        finally:
            os.remove(image)
        facts["mountinfo"] = line
        with open(os.path.join(out, name + ".json"), "w") as f:
            json.dump(facts, f, indent=2, sort_keys=True)
            f.write("\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__)))
