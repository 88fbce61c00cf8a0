// The one kernel header the engine uses, for the size of a block device.
// The browser has no block devices; the request fails there like any ioctl
// the file system does not know.
#ifndef QEV_WEB_SRC_COMPAT_LINUX_FS_H_
#define QEV_WEB_SRC_COMPAT_LINUX_FS_H_

#ifndef BLKGETSIZE64
// _IOR(0x12, 114, size_t), as on Linux, as the int this ioctl() takes.
#define BLKGETSIZE64 ((int)0x80081272u)
#endif

#endif  // QEV_WEB_SRC_COMPAT_LINUX_FS_H_
