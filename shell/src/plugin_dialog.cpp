// The native dialog plug-in: file and folder pickers (GtkFileChooserNative) and message boxes.
// Every dialog is modal to the calling window and answers its call when it closes.
#include "plugin.hpp"
#include "text/text.hpp"

namespace shell {

namespace {

using detail::CallContext;
using detail::Command;
using detail::text_arg;
using nlohmann::json;

// The transient parent for every dialog is the caller's GTK window, or null when the call comes
// from no window.
GtkWindow* parent_of(const CallContext& call) {
  return call.window != nullptr ? call.window->window : nullptr;
}

// Heap state passed from run_chooser to on_chooser_response through the signal's user data; the
// callback takes ownership and frees it. multiple decides whether the answer is a list or a single
// path.
struct Pending {
  std::shared_ptr<Resolver> resolver;
  bool multiple = false;
};

// Runs once, when the chooser closes. Any response other than accept, such as Cancel or closing
// the window, resolves with null. An accepted choice yields every selected filename; the chooser
// hands over newly allocated strings, and each one is freed here along with the list.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json paths = json::array();
    for (GSList* f = files; f != nullptr; f = f->next) {
      // The page gets the path's reversible text form: a name need not be UTF-8.
      paths.push_back(velmora::text::path_text(static_cast<const char*>(f->data)));
      g_free(f->data);
    }
    g_slist_free(files);
    // With multiple off, only the first path is sent: one pick gives "/tmp/a.txt", not
    // ["/tmp/a.txt"]. An empty selection stays null.
    if (!paths.empty()) answer = pending->multiple ? paths : paths[0];
  }
  pending->resolver->resolve(answer);
  // A native chooser is a plain GObject rather than a widget, so the reference from
  // gtk_file_chooser_native_new is released here, after the answer is sent.
  g_object_unref(dialog);
}

// Opens a file chooser for `call`; the answer is a path, a list of paths, or null when cancelled.
void run_chooser(CallContext& call, GtkFileChooserAction action, const json& options,
                 bool multiple) {
  auto title = text_arg(options, "title");
  // The accept button's label follows the action; the underscore marks its mnemonic key.
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title ? title->c_str() : nullptr, parent_of(call), action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // Local-only matches on_chooser_response, which reads filenames rather than URIs.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // An existing directory becomes the starting folder. For save, a file path is split, so
  // "/tmp/out/report.txt" starts in /tmp/out (when that folder exists) with "report.txt"
  // prefilled. For open, the file itself is preselected.
  if (auto path = text_arg(options, "defaultPath")) {
    if (g_file_test(path->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path->c_str());
    } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gchar* dir = g_path_get_dirname(path->c_str());
      gchar* base = g_path_get_basename(path->c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, path->c_str());
    }
  }
  // Filters are skipped for folder pickers and when "filters" is absent or not an array. Each
  // entry becomes one named filter; the extension "png" becomes the pattern "*.png", and
  // non-string extensions are ignored.
  if (action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER && options.is_object() &&
      options.contains("filters") && options["filters"].is_array()) {
    for (const auto& f : options["filters"]) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
      for (const auto& ext : f.value("extensions", json::array())) {
        if (ext.is_string())
          gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  // Freed in on_chooser_response; the shared resolver keeps the call answerable after this
  // function returns.
  auto* pending = new Pending{call.resolver, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  // Returns at once; the answer arrives later through the response signal.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Callers can read the result with value() defaults even when the call sent no usable "options"
// object.
const json& options_of(const CallContext& call) {
  static const json empty = json::object();
  if (call.args.is_object() && call.args.contains("options") && call.args["options"].is_object())
    return call.args["options"];
  return empty;
}

struct MessagePending {
  std::shared_ptr<Resolver> resolver;
};

// Resolves true only for the OK or Yes button; No, Cancel and closing the window all resolve
// false. The dialog is destroyed after the answer is sent.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessagePending> pending(static_cast<MessagePending*>(data));
  pending->resolver->resolve(json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message(CallContext& call) {
  std::string text = text_arg(call.args, "message").value_or("");
  std::string kind = text_arg(call.args, "kind").value_or("info");
  std::string buttons = text_arg(call.args, "buttons").value_or("Ok");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  // Any buttons value other than "Ok" turns an info box into a question box; warning and error
  // keep their own icons.
  if (buttons != "Ok" && type == GTK_MESSAGE_INFO) type = GTK_MESSAGE_QUESTION;
  auto title = text_arg(call.args, "title");
  // With a title, the title becomes the primary text and the message sits beneath it; without one,
  // the message is the primary text. "%s" keeps percent signs in the text literal.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent_of(call),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", title ? title->c_str() : text.c_str());
  if (title)
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  // okLabel and cancelLabel override the default button labels.
  auto label = [&](const char* key, const char* fallback) {
    return text_arg(call.args, key).value_or(fallback);
  };
  // An unknown buttons value falls through to the single OK button.
  if (buttons == "YesNo") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label("cancelLabel", "_No").c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), label("okLabel", "_Yes").c_str(), GTK_RESPONSE_YES);
  } else if (buttons == "OkCancel") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label("cancelLabel", "_Cancel").c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), label("okLabel", "_OK").c_str(), GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label("okLabel", "_OK").c_str(), GTK_RESPONSE_OK);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new MessagePending{call.resolver});
  gtk_widget_show(dialog);
}

}  // namespace

std::unique_ptr<Plugin> dialog_plugin() {
  return std::make_unique<detail::FunctionPlugin>(
      "dialog", std::map<std::string, Command>{
                    {"open",
                     [](CallContext& c) {
                       const json& o = options_of(c);
                       bool directory = o.value("directory", false);
                       run_chooser(c,
                                   directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                             : GTK_FILE_CHOOSER_ACTION_OPEN,
                                   o, o.value("multiple", false));
                     }},
                    {"save",
                     [](CallContext& c) {
                       run_chooser(c, GTK_FILE_CHOOSER_ACTION_SAVE, options_of(c), false);
                     }},
                    {"message", message},
                });
}

}  // namespace shell
