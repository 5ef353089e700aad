#pragma once

// A small client of the cgroup manager service: it finds the processes of a
// freezer cgroup. The cgroup-reaper executable exports these under their own
// names, so they keep C linkage.

#include <gio/gio.h>

G_BEGIN_DECLS

/// The quark under which a private connection carries its main context.
GQuark cgmanager_context_quark(void);

/// A new connection to the cgroup manager: the session bus when
/// VELMOR_KESTRUN_CG_MANAGER_SESSION_BUS is set (even to ""), else the
/// manager's private socket. Waits at most about a second; null on failure.
/// Release it with cgroup_manager_unref.
GDBusConnection* cgroup_manager_connection(void);

/// Releases a connection from cgroup_manager_connection (null is allowed):
/// a private one is closed and its main context drained, the shared session
/// bus is left open.
void cgroup_manager_unref(GDBusConnection* cgmanager);

/// The ids of every task in the freezer group "harnwick/<jobname>-<instancename>",
/// or, without a job name, in the caller's own group, all below included.
/// The list holds the ids with GINT_TO_POINTER in the reverse of the manager's
/// order; free it with g_list_free. Null when the group is empty or on error.
/// An absent instance name counts as "". The debug line before the call shows
/// an unset VELMOR_KESTRUN_CG_MANAGER_NAME, and the group when no job name is
/// given, as "(none)". A VELMOR_KESTRUN_CG_MANAGER_NAME that is not a bus
/// name ("" included) fails as the call would, with the same warning.
GList* pids_from_cgroup(GDBusConnection* cgmanager, const gchar* jobname, const gchar* instancename);

G_END_DECLS
