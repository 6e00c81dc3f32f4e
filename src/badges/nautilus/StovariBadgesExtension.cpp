// The file manager's extension module: a thin shell that hands each item the file manager asks
// about to the badge provider and adds the emblem it answers. All decisions are made in the
// tested core; the shell only converts between the file manager's objects and paths.

#include <gio/gio.h>
// The extension's header declares the module's entry points without C linkage of their own.
extern "C" {
#include <nautilus-extension.h>
}

#include <memory>
#include <string>

#include "badges/BadgesRuntime.h"
#include "badges/IItemView.h"
#include "badges/SVIconProvider.h"

namespace {

constexpr const char* kViewKey = "stovari-badge-view";

// An item the file manager shows, held weakly: a redraw of an item that has gone does nothing.
class FileInfoView : public IItemView {
  public:
    explicit FileInfoView(NautilusFileInfo* file) { g_weak_ref_init(&file_, file); }
    ~FileInfoView() override { g_weak_ref_clear(&file_); }

    void setNeedsDisplay() override {
        gpointer file = g_weak_ref_get(&file_);
        if (file == nullptr) return;
        // The file manager asks again for the item's extension information, and so for its
        // emblem.
        nautilus_file_info_invalidate_extension_info(NAUTILUS_FILE_INFO(file));
        g_object_unref(file);
    }

  private:
    GWeakRef file_;
};

// The view of a file, made on first use and living as long as the file does.
std::shared_ptr<IItemView> viewOf(NautilusFileInfo* file) {
    auto* held =
        static_cast<std::shared_ptr<IItemView>*>(g_object_get_data(G_OBJECT(file), kViewKey));
    if (held != nullptr) return *held;
    held = new std::shared_ptr<IItemView>(std::make_shared<FileInfoView>(file));
    g_object_set_data_full(G_OBJECT(file), kViewKey, held, [](gpointer data) {
        delete static_cast<std::shared_ptr<IItemView>*>(data);
    });
    return *held;
}

void performOnMain(std::function<void()> work) {
    auto* queued = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        queued, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

BadgesRuntime& runtime() {
    return BadgesRuntime::shared(performOnMain);
}

NautilusOperationResult updateFileInfo(NautilusInfoProvider*, NautilusFileInfo* file, GClosure*,
                                       NautilusOperationHandle**) {
    GFile* location = nautilus_file_info_get_location(file);
    char* path = location != nullptr ? g_file_get_path(location) : nullptr;
    if (location != nullptr) g_object_unref(location);
    if (path == nullptr) return NAUTILUS_OPERATION_COMPLETE;  // not a local file
    // Answered from the cache at once; an item whose folder is still being read is asked to
    // draw again when its badge is known.
    auto emblem = runtime().provider().imageForItem(path, viewOf(file));
    g_free(path);
    if (emblem) nautilus_file_info_add_emblem(file, emblem->c_str());
    return NAUTILUS_OPERATION_COMPLETE;
}

void cancelUpdate(NautilusInfoProvider*, NautilusOperationHandle*) {}

void initializeInfoProvider(gpointer iface, gpointer) {
    auto* provider = static_cast<NautilusInfoProviderInterface*>(iface);
    provider->update_file_info = updateFileInfo;
    provider->cancel_update = cancelUpdate;
}

void mountWillUnmount(GVolumeMonitor*, GMount* mount, gpointer) {
    GFile* root = g_mount_get_root(mount);
    char* path = root != nullptr ? g_file_get_path(root) : nullptr;
    if (path != nullptr) runtime().volumeWillUnmount(path);
    g_free(path);
    if (root != nullptr) g_object_unref(root);
}

GType providerType = 0;

}  // namespace

extern "C" {

G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* module) {
    static const GTypeInfo info = {
        sizeof(GObjectClass), nullptr, nullptr, nullptr, nullptr, nullptr,
        sizeof(GObject),      0,       nullptr, nullptr};
    providerType = g_type_module_register_type(module, G_TYPE_OBJECT, "StovariBadgesProvider",
                                               &info, static_cast<GTypeFlags>(0));
    static const GInterfaceInfo infoProvider = {initializeInfoProvider, nullptr, nullptr};
    g_type_module_add_interface(module, providerType, NAUTILUS_TYPE_INFO_PROVIDER, &infoProvider);
    runtime();
    // Kept for the life of the file manager, like the runtime.
    g_signal_connect(g_volume_monitor_get(), "mount-pre-unmount", G_CALLBACK(mountWillUnmount),
                     nullptr);
}

G_MODULE_EXPORT void nautilus_module_shutdown(void) {}

G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* count) {
    *types = &providerType;
    *count = 1;
}

}  // extern "C"
