#pragma once
/* A Secret Service proxy that never shows a prompt: every prompt the
 * service asks for fails at once with SECRET_ERROR_IS_LOCKED. */

#include <libsecret/secret.h>

G_BEGIN_DECLS

GType qor_quiet_service_get_type(void);

G_END_DECLS
