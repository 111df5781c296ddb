#include "quiet_service.h"

typedef struct {
  SecretService parent;
} QorQuietService;

typedef struct {
  SecretServiceClass parent_class;
} QorQuietServiceClass;

G_DEFINE_TYPE(QorQuietService, qor_quiet_service, SECRET_TYPE_SERVICE)

static const char kRefused[] = "the keyring asked for a prompt, which this program never shows";

static GVariant* quiet_prompt_sync(SecretService* self, SecretPrompt* prompt,
                                   GCancellable* cancellable, const GVariantType* return_type,
                                   GError** error) {
  (void)self;
  (void)prompt;
  (void)cancellable;
  (void)return_type;
  g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, kRefused);
  return NULL;
}

static void quiet_prompt_async(SecretService* self, SecretPrompt* prompt,
                               const GVariantType* return_type, GCancellable* cancellable,
                               GAsyncReadyCallback callback, gpointer user_data) {
  (void)prompt;
  (void)return_type;
  GTask* task = g_task_new(self, cancellable, callback, user_data);
  g_task_return_new_error(task, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "%s", kRefused);
  g_object_unref(task);
}

static GVariant* quiet_prompt_finish(SecretService* self, GAsyncResult* result, GError** error) {
  (void)self;
  return g_task_propagate_pointer(G_TASK(result), error);
}

static void qor_quiet_service_init(QorQuietService* self) { (void)self; }

static void qor_quiet_service_class_init(QorQuietServiceClass* klass) {
  SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_sync = quiet_prompt_sync;
  service->prompt_async = quiet_prompt_async;
  service->prompt_finish = quiet_prompt_finish;
}
