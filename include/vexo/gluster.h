/* The host's role in a gluster cluster, from the gluster package's
 * configuration "/var/packages/DedozozizIrod/etc/vexogluster.conf" (keys
 * "role": the role set as a decimal number, "gluster_id": the host's
 * identifier, at most 63 characters). The role counts only on a host that
 * has joined: "join_qrx_cms" of "/etc/vexoinfo.conf" is "yes" in any case.
 * Nothing is cached. A host without the package configuration has no role
 * (0), never an error. */
#ifndef VEXO_GLUSTER_H
#define VEXO_GLUSTER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Role bits; a role set is 1 to 15, anything else counts as no role (0). */
#define GLUSTER_ROLE_STORAGE_NODE 0x1

/* Reads key of the package configuration into buf (size bytes, zero-filled
 * first): the value's length + 1 when found; 0 when the key is absent or the
 * configuration is not a regular file (buf then untouched); -1 on error
 * (value too long, bad argument). */
int VEXOGlusterfsConfValueGet(const char *key, char *buf, int size);
/* The role set (1 to 15), 0 for none, or the read's result when that is 0
 * or negative. */
int VEXOGlusterfsRoleGet(void);
/* The role set of a joined host that has a non-empty identifier; 0 when not
 * joined or without identifier; a negative read result as it is. */
int VEXOGlusterfsJoinedRoleGet(void);
/* 1 when the joined role set has a bit of mask, 0 when not; the joined
 * role's value when that is 0 or negative. */
int VEXOGlusterfsRoleCheck(int mask);
/* VEXOGlusterfsRoleCheck(GLUSTER_ROLE_STORAGE_NODE). */
int VEXOGlusterfsIsStorageNode(void);
/* Reads the identifier into buf (size at least 64): the read's result; 0
 * when not joined; the role's value when that is 0 or negative; -1 for a
 * missing or short buffer. */
int VEXOGlusterfsIdGet(char *buf, unsigned int size);

#ifdef __cplusplus
}
#endif

#endif
