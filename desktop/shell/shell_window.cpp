/*
 * Builds the native window, with a header bar, a sidebar of destinations and a stack of three
 * pages, and keeps it in step with two models it does not own. The service controller's state
 * picks the page through show_state, which also creates and drops the web view. The navigation
 * model's changes go through on_navigation_change to the sidebar, buttons, spinner and web view.
 * Input runs the other way, with clicks and row choices calling the models, whose notices then
 * update the widgets. The widgets must exist before the observers are registered, because both
 * paths write to them directly.
 */
#include "desktop/shell/shell_window.hpp"

#include "desktop/shell/test_driver.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace veltrin::desktop {

namespace {

// The three widths are enforced in different places: the minimum as the sidebar's size request,
// the ideal as the pane's first position, the maximum by the handler on the pane's position.
constexpr int SIDEBAR_MIN_WIDTH = 190;
constexpr int SIDEBAR_IDEAL_WIDTH = 224;
constexpr int SIDEBAR_MAX_WIDTH = 270;

std::string css_color(const PaletteColor& color, double alpha = 1.0) {
  // Colour components are fractions of one, scaled to 0 to 255 and rounded to the nearest whole
  // number: 0.5 gives 127.5, which lround makes 128.
  char text[64];
  std::snprintf(text, sizeof text, "rgba(%ld, %ld, %ld, %.2f)", std::lround(color.red * 255),
                std::lround(color.green * 255), std::lround(color.blue * 255), alpha);
  return text;
}

// The class names are bound to the widgets by spelling alone, so a rename here must be made in the
// build functions too. The bar and tile classes are the easiest to miss, because screen_frame puts
// their names together from a prefix and an accent.
std::string style_sheet() {
  const std::string serif = "\"Iowan Old Style\", \"Noto Serif CJK SC\", \"Source Han Serif SC\", serif";
  // These named colours are ones themes look up, so defining them recolours standard widgets such
  // as selected rows without a rule for each.
  return "@define-color accent_bg_color " + css_color(palette::lacquer) + ";\n"
         "@define-color accent_color " + css_color(palette::lacquer) + ";\n"
         "@define-color theme_selected_bg_color " + css_color(palette::lacquer) + ";\n"
         ".veltrin-detail { background-color: " + css_color(palette::frost) + "; }\n"
         ".veltrin-sidebar { background-color: alpha(@theme_bg_color, 0.92); }\n"
         ".veltrin-sidebar list { background: transparent; }\n"
         ".veltrin-wordmark-name { font-family: " + serif + "; font-size: 17px; font-weight: 600; color: " +
         css_color(palette::graphite) + "; }\n"
         ".veltrin-wordmark-line { font-size: 9px; font-weight: 500; opacity: 0.6; }\n"
         ".veltrin-section { font-size: 11px; font-weight: 600; opacity: 0.55; margin: 14px 12px 4px 12px; }\n"
         ".veltrin-row { padding: 5px 10px; }\n"
         ".veltrin-dot { min-width: 6px; min-height: 6px; border-radius: 3px; background-color: " +
         css_color(palette::sage) + "; }\n"
         ".veltrin-footer-text { font-size: 10px; font-weight: 500; opacity: 0.6; }\n"
         ".veltrin-bar-lacquer { min-width: 52px; min-height: 2px; background-color: " + css_color(palette::lacquer) + "; }\n"
         ".veltrin-bar-brass { min-width: 52px; min-height: 2px; background-color: " + css_color(palette::brass) + "; }\n"
         ".veltrin-tile-lacquer { min-width: 44px; min-height: 44px; border-radius: 10px; background-color: " +
         css_color(palette::lacquer, 0.1) + "; color: " + css_color(palette::lacquer) + "; }\n"
         ".veltrin-tile-brass { min-width: 44px; min-height: 44px; border-radius: 10px; background-color: " +
         css_color(palette::brass, 0.1) + "; color: " + css_color(palette::brass) + "; }\n"
         ".veltrin-screen-title { font-family: " + serif + "; font-size: 22px; font-weight: 500; }\n"
         ".veltrin-screen-line { font-size: 11px; opacity: 0.6; }\n"
         "button.suggested-action { background: " + css_color(palette::lacquer) + "; background-image: none; color: white; }\n";
}

// Texts start at the left edge, since GTK centres a label by default. A null css_class leaves the
// label with the theme's look. The new widget has a floating reference, which the container it is
// added to takes over.
GtkWidget* label(const char* text, const char* css_class) {
  GtkWidget* widget = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(widget), 0);
  if (css_class != nullptr) gtk_widget_add_css_class(widget, css_class);
  return widget;
}

void open_directory(const std::filesystem::path& directory) {
  std::error_code ignored;
  // The log directory may not exist yet when the user asks for it, so it is created first. An
  // error is ignored here.
  std::filesystem::create_directories(directory, ignored);
  // The conversion needs an absolute path and gives null for a relative one, in which case nothing
  // is opened.
  gchar* uri = g_filename_to_uri(directory.c_str(), nullptr, nullptr);
  if (uri == nullptr) return;
  trace(std::string("open-logs ") + uri);
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
  g_free(uri);
}

}  // namespace

// The order is styles, widgets, observers, first display. show_state writes to the stack and the
// failure label, and navigation changes write to the header bar and the sidebar list, so
// registering the observers earlier would let a notice reach null pointers.
ShellWindow::ShellWindow(GtkApplication* application, ServiceController& service, NavigationModel& navigation,
                         WebKitNetworkSession* session, const ShellResources& resources)
    : service_(service), navigation_(navigation), session_(session) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string sheet = style_sheet();
  gtk_css_provider_load_from_data(css, sheet.c_str(), static_cast<gssize>(sheet.size()));
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display keeps its own reference to the provider, so the styles stay in force after this.
  g_object_unref(css);

  window_ = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(window_), "Tolvanic");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 820);
  gtk_widget_set_size_request(window_, 900, 620);
  gtk_window_set_titlebar(GTK_WINDOW(window_), build_header_bar());

  paned_ = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  sidebar_ = build_sidebar(resources);
  gtk_paned_set_start_child(GTK_PANED(paned_), sidebar_);
  // Extra width from enlarging the window goes to the detail side, and the sidebar keeps its
  // width. With shrinking off as well, the divider cannot push the sidebar below its requested
  // minimum.
  gtk_paned_set_resize_start_child(GTK_PANED(paned_), FALSE);
  gtk_paned_set_shrink_start_child(GTK_PANED(paned_), FALSE);
  gtk_paned_set_position(GTK_PANED(paned_), SIDEBAR_IDEAL_WIDTH);
  // GtkPaned has no maximum of its own, so a position beyond it is set back: dragging to 300 gives
  // 270. Setting it emits the signal again, but 270 is not greater than 270, so the second call
  // ends there.
  g_signal_connect(paned_, "notify::position", G_CALLBACK(+[](GtkPaned* paned, GParamSpec*, gpointer) {
                     if (gtk_paned_get_position(paned) > SIDEBAR_MAX_WIDTH) gtk_paned_set_position(paned, SIDEBAR_MAX_WIDTH);
                   }),
                   nullptr);

  stack_ = gtk_stack_new();
  gtk_widget_add_css_class(stack_, "veltrin-detail");
  gtk_stack_set_transition_type(GTK_STACK(stack_), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
  // show_state selects pages by these names, so both places must use the same strings.
  gtk_stack_add_named(GTK_STACK(stack_), build_startup_view(), "startup");
  gtk_stack_add_named(GTK_STACK(stack_), build_failure_view(), "failure");
  // A lasting empty box stands in the stack for the web view, which can then come and go without
  // the page being added or removed.
  web_holder_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_stack_add_named(GTK_STACK(stack_), web_holder_, "web");
  gtk_paned_set_end_child(GTK_PANED(paned_), stack_);
  gtk_paned_set_resize_end_child(GTK_PANED(paned_), TRUE);
  gtk_paned_set_shrink_end_child(GTK_PANED(paned_), FALSE);
  gtk_window_set_child(GTK_WINDOW(window_), paned_);

  navigation_.observe([this](NavigationModel::Change change) { on_navigation_change(change); });
  service_.observe([this] { show_state(); });
  // The observer reports later changes, so the state the service has now is shown by hand.
  show_state();
  // Each time the window is shown the services are started or reused again.
  g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<ShellWindow*>(self)->service_.start();
                   }),
                   this);
}

// The bridge was built on navigation_, which the window only borrows, so it is dropped while that
// object is still alive.
ShellWindow::~ShellWindow() { web_view_.reset(); }

// Besides returning the bar, this sets back_, forward_ and spinner_, which on_navigation_change
// updates. The other controls name "app." actions, which activate adds after the window is built;
// GTK connects them by name once they exist.
GtkWidget* ShellWindow::build_header_bar() {
  GtkWidget* bar = gtk_header_bar_new();
  // The window's name lives in the sidebar's wordmark.
  gtk_header_bar_set_title_widget(GTK_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));

  GtkWidget* sidebar_toggle = gtk_button_new_from_icon_name("sidebar-show-symbolic");
  gtk_widget_set_tooltip_text(sidebar_toggle, "显示或隐藏边栏");
  gtk_actionable_set_action_name(GTK_ACTIONABLE(sidebar_toggle), "app.toggle-sidebar");
  gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), sidebar_toggle);

  back_ = gtk_button_new_from_icon_name("go-previous-symbolic");
  gtk_widget_set_tooltip_text(back_, "返回");
  g_signal_connect(back_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     auto& navigation = static_cast<ShellWindow*>(self)->navigation_;
                     // The action is a callable that may be empty, and a click then does nothing.
                     // The same holds for the forward button.
                     if (navigation.back_action) navigation.back_action();
                   }),
                   this);
  forward_ = gtk_button_new_from_icon_name("go-next-symbolic");
  gtk_widget_set_tooltip_text(forward_, "前进");
  g_signal_connect(forward_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     auto& navigation = static_cast<ShellWindow*>(self)->navigation_;
                     if (navigation.forward_action) navigation.forward_action();
                   }),
                   this);
  // There is no history at the start. The history change turns the buttons on later, according to
  // can_go_back and can_go_forward.
  gtk_widget_set_sensitive(back_, FALSE);
  gtk_widget_set_sensitive(forward_, FALSE);
  gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), back_);
  gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), forward_);

  GMenu* menu = g_menu_new();
  GMenu* file = g_menu_new();
  g_menu_append(file, "新建审议", "app.new-review");
  g_menu_append_section(menu, "文件", G_MENU_MODEL(file));
  GMenu* review = g_menu_new();
  g_menu_append(review, "历史记录", "app.history");
  g_menu_append(review, "重新载入", "app.reload");
  g_menu_append_section(menu, "审议", G_MENU_MODEL(review));
  GMenu* view = g_menu_new();
  g_menu_append(view, "显示或隐藏边栏", "app.toggle-sidebar");
  g_menu_append(view, "退出", "app.quit");
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(view));
  GtkWidget* menu_button = gtk_menu_button_new();
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(menu_button), "open-menu-symbolic");
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menu_button), G_MENU_MODEL(menu));
  gtk_widget_set_tooltip_text(menu_button, "菜单");
  // Each section and the button hold references to their menu models, so the local ones are
  // released here.
  g_object_unref(file);
  g_object_unref(review);
  g_object_unref(view);
  g_object_unref(menu);
  // Widgets packed at the end are placed from the edge inwards: the menu is outermost, then
  // reload, then the spinner.
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), menu_button);

  GtkWidget* reload = gtk_button_new_from_icon_name("view-refresh-symbolic");
  gtk_widget_set_tooltip_text(reload, "重新载入");
  gtk_actionable_set_action_name(GTK_ACTIONABLE(reload), "app.reload");
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), reload);
  spinner_ = gtk_spinner_new();
  gtk_widget_set_visible(spinner_, FALSE);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), spinner_);
  return bar;
}

// Builds the wordmark, the list and the footer from top to bottom. The list is the part with
// behaviour: its rows stand in the order of all_destinations(), and the header function, the
// selection handler and sync_sidebar_selection turn row indexes into destinations on that basis.
GtkWidget* ShellWindow::build_sidebar(const ShellResources& resources) {
  GtkWidget* sidebar = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_add_css_class(sidebar, "veltrin-sidebar");
  gtk_widget_set_size_request(sidebar, SIDEBAR_MIN_WIDTH, -1);

  GtkWidget* wordmark = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_start(wordmark, 16);
  gtk_widget_set_margin_end(wordmark, 16);
  gtk_widget_set_margin_top(wordmark, 38);
  gtk_widget_set_margin_bottom(wordmark, 18);
  if (resources.dir) {
    GError* error = nullptr;
    const std::string icon = (*resources.dir / "veltrin.svg").string();
    // The icon is optional. When the file cannot be loaded, the error is freed and the wordmark
    // shows its text alone.
    if (GdkTexture* texture = gdk_texture_new_from_filename(icon.c_str(), &error)) {
      GtkWidget* image = gtk_image_new_from_paintable(GDK_PAINTABLE(texture));
      gtk_image_set_pixel_size(GTK_IMAGE(image), 34);
      // The name stands beside the image as text, so assistive technology is told to skip the
      // image.
      gtk_accessible_update_state(GTK_ACCESSIBLE(image), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
      gtk_box_append(GTK_BOX(wordmark), image);
      g_object_unref(texture);
    } else {
      g_error_free(error);
    }
  }
  GtkWidget* names = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_valign(names, GTK_ALIGN_CENTER);
  GtkWidget* name = label("Tolvanic", "veltrin-wordmark-name");
  gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_END);
  gtk_label_set_single_line_mode(GTK_LABEL(name), TRUE);
  gtk_box_append(GTK_BOX(names), name);
  gtk_box_append(GTK_BOX(names), label("四席审议", "veltrin-wordmark-line"));
  gtk_box_append(GTK_BOX(wordmark), names);
  gtk_box_append(GTK_BOX(sidebar), wordmark);

  list_ = gtk_list_box_new();
  gtk_widget_add_css_class(list_, "navigation-sidebar");
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list_), GTK_SELECTION_SINGLE);
  for (const DestinationInfo& destination : all_destinations()) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_add_css_class(row, "veltrin-row");
    // The copy into a std::string gives GTK a null-terminated text, and the temporary lasts until
    // the call is done.
    gtk_box_append(GTK_BOX(row), gtk_image_new_from_icon_name(std::string(destination.icon).c_str()));
    gtk_box_append(GTK_BOX(row), label(std::string(destination.title).c_str(), nullptr));
    // GTK wraps the box in a GtkListBoxRow, which is why the handlers below receive rows and not
    // these boxes.
    gtk_list_box_append(GTK_LIST_BOX(list_), row);
  }
  gtk_list_box_set_header_func(
      GTK_LIST_BOX(list_),
      [](GtkListBoxRow* row, GtkListBoxRow* before, gpointer) {
        const auto index = static_cast<std::size_t>(gtk_list_box_row_get_index(row));
        // The heading goes above the first settings row that follows a row outside the settings.
        // Testing before comes first and matters: row 0 has no predecessor, so index - 1 is not
        // evaluated there, where it would wrap round.
        const bool starts_settings = before != nullptr && all_destinations()[index].in_settings &&
                                     !all_destinations()[index - 1].in_settings;
        // Passing null removes a heading set earlier, so the function can run again on the same
        // row.
        gtk_list_box_row_set_header(row, starts_settings ? label("设置", "veltrin-section") : nullptr);
      },
      nullptr, nullptr);
  g_signal_connect(list_, "row-selected", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer data) {
                     auto* self = static_cast<ShellWindow*>(data);
                     // The row is null when the selection is cleared. The flag is set while
                     // sync_sidebar_selection moves the selection itself, and reacting then would
                     // send the model's own change back to it as a new request.
                     if (row == nullptr || self->syncing_selection_) return;
                     const auto index = static_cast<std::size_t>(gtk_list_box_row_get_index(row));
                     const Destination chosen = all_destinations()[index].destination;
                     // Choosing the destination already selected starts no new navigation.
                     if (chosen != self->navigation_.selection()) self->navigation_.go(chosen);
                   }),
                   this);
  GtkWidget* scroller = gtk_scrolled_window_new();
  // Without horizontal scrolling the list has to fit the sidebar's width; a vertical bar appears
  // when the rows need it.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), list_);
  // The list takes the spare height, which holds the separator and the footer at the bottom.
  gtk_widget_set_vexpand(scroller, TRUE);
  gtk_box_append(GTK_BOX(sidebar), scroller);

  gtk_box_append(GTK_BOX(sidebar), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
  GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_start(footer, 18);
  gtk_widget_set_margin_end(footer, 18);
  gtk_widget_set_margin_top(footer, 14);
  gtk_widget_set_margin_bottom(footer, 14);
  GtkWidget* dot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(dot, "veltrin-dot");
  gtk_widget_set_valign(dot, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(footer), dot);
  gtk_box_append(GTK_BOX(footer), label("本机工作台", "veltrin-footer-text"));
  gtk_box_append(GTK_BOX(sidebar), footer);
  // The model already has a selection before any change is reported, so the matching row is marked
  // now.
  sync_sidebar_selection();
  return sidebar;
}

namespace {

// The start-up and failure screens share one frame: a centred column at most
// `width` wide with an accent bar, and a row of a 44 by 44 tile and the texts.
struct ScreenFrame {
  // The column is the whole screen and goes into the stack.
  GtkWidget* column;
  // The row already holds the tile, and the caller appends its texts after it.
  GtkWidget* row;
};

// The accent completes two class names, so it must be one the style sheet defines for both bar and
// tile: "lacquer" or "brass". The tile content is handed over and becomes a child of the tile.
ScreenFrame screen_frame(int width, const char* accent, GtkWidget* tile_content) {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(column, width, -1);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(bar, (std::string("veltrin-bar-") + accent).c_str());
  gtk_widget_set_halign(bar, GTK_ALIGN_START);
  gtk_widget_set_margin_bottom(bar, 24);
  gtk_box_append(GTK_BOX(column), bar);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 15);
  GtkWidget* tile = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(tile, (std::string("veltrin-tile-") + accent).c_str());
  gtk_widget_set_valign(tile, GTK_ALIGN_START);
  // GTK passes a child's wish to expand up to its parents unless they set their own. The content
  // below expands so that it can be centred in the tile, and this explicit FALSE keeps the tile
  // from taking width from the texts.
  gtk_widget_set_hexpand(tile, FALSE);
  gtk_widget_set_hexpand(tile_content, TRUE);
  gtk_widget_set_halign(tile_content, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(tile_content, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(tile), tile_content);
  gtk_box_append(GTK_BOX(row), tile);
  gtk_box_append(GTK_BOX(column), row);
  return {column, row};
}

}  // namespace

// This page needs no updates later: the spinner is started once, and show_state simply brings the
// page to the front for the idle and starting states.
GtkWidget* ShellWindow::build_startup_view() {
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_start(GTK_SPINNER(spinner));
  const ScreenFrame frame = screen_frame(480, "lacquer", spinner);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_append(GTK_BOX(texts), label("正在准备审议台", "veltrin-screen-title"));
  gtk_box_append(GTK_BOX(texts), label("连接本机服务并恢复上次工作状态", "veltrin-screen-line"));
  gtk_box_append(GTK_BOX(frame.row), texts);
  return frame.column;
}

// The texts are fixed except for failure_message_, which starts empty and is filled by show_state
// from the failed state before the page is shown.
GtkWidget* ShellWindow::build_failure_view() {
  GtkWidget* warning = gtk_image_new_from_icon_name("dialog-warning-symbolic");
  gtk_image_set_pixel_size(GTK_IMAGE(warning), 20);
  const ScreenFrame frame = screen_frame(520, "brass", warning);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 7);
  gtk_widget_set_hexpand(texts, TRUE);
  gtk_box_append(GTK_BOX(texts), label("本机服务未启动", "veltrin-screen-title"));
  failure_message_ = label("", "veltrin-screen-line");
  gtk_label_set_wrap(GTK_LABEL(failure_message_), TRUE);
  // Breaking inside a word when needed keeps a long path in the message from widening the page.
  gtk_label_set_wrap_mode(GTK_LABEL(failure_message_), PANGO_WRAP_WORD_CHAR);
  // Lets the user copy the error text.
  gtk_label_set_selectable(GTK_LABEL(failure_message_), TRUE);
  gtk_box_append(GTK_BOX(texts), failure_message_);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_top(buttons, 22);
  gtk_widget_set_valign(buttons, GTK_ALIGN_CENTER);
  GtkWidget* logs = logs_ = gtk_button_new_with_label("查看日志");
  g_signal_connect(logs, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     open_directory(static_cast<ShellWindow*>(self)->service_.log_directory());
                   }),
                   this);
  GtkWidget* reconnect = reconnect_ = gtk_button_new_with_label("重新连接");
  gtk_widget_add_css_class(reconnect, "suggested-action");
  // The button changes no widget itself. retry works on the service, and the page follows when the
  // observer reports the new state.
  g_signal_connect(reconnect, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<ShellWindow*>(self)->service_.retry();
                   }),
                   this);
  gtk_box_append(GTK_BOX(buttons), logs);
  gtk_box_append(GTK_BOX(buttons), reconnect);
  gtk_box_append(GTK_BOX(texts), buttons);
  gtk_box_append(GTK_BOX(frame.row), texts);
  return frame.column;
}

// Brings the widgets in line with the service's present state, whatever they showed before, so it
// can run repeatedly. It goes in three steps: drop a web view that no longer applies, choose the
// page, then pass on a new entry address.
void ShellWindow::show_state() {
  const ServiceState& state = service_.state();
  if (state.kind != ServiceState::Kind::ready && web_view_) {
    // The web view lives only while the services are ready; a new one loads
    // the current request when they are ready again.
    gtk_box_remove(GTK_BOX(web_holder_), web_view_->widget());
    web_view_.reset();
  }
  switch (state.kind) {
    case ServiceState::Kind::idle:
    case ServiceState::Kind::starting:
      gtk_stack_set_visible_child_name(GTK_STACK(stack_), "startup");
      break;
    case ServiceState::Kind::failed:
      gtk_label_set_text(GTK_LABEL(failure_message_), state.message.c_str());
      gtk_stack_set_visible_child_name(GTK_STACK(stack_), "failure");
      break;
    case ServiceState::Kind::ready:
      // Repeated notices while ready keep the same web view, and with it the page the user is on.
      // A new one is made only after the services had left that state.
      if (!web_view_) {
        web_view_ = std::make_unique<WebViewBridge>(navigation_, session_);
        gtk_box_append(GTK_BOX(web_holder_), web_view_->widget());
      }
      gtk_stack_set_visible_child_name(GTK_STACK(stack_), "web");
      web_view_->update();
      break;
  }
  // The entry address becomes the web view's first request.
  if (service_.entry_url() != last_entry_url_) {
    last_entry_url_ = service_.entry_url();
    if (last_entry_url_) navigation_.load(*last_entry_url_);
  }
}

// Each kind of change touches just the widgets that depend on it, reading the new value from the
// model, since the notice itself carries none.
void ShellWindow::on_navigation_change(NavigationModel::Change change) {
  switch (change) {
    case NavigationModel::Change::selection:
      trace(std::string("selection ") + std::string(info(navigation_.selection()).path));
      sync_sidebar_selection();
      break;
    case NavigationModel::Change::request:
      // Without a web view the request stays in the model, and show_state calls update on the next
      // bridge it creates.
      if (web_view_) web_view_->update();
      break;
    case NavigationModel::Change::history:
      gtk_widget_set_sensitive(back_, navigation_.can_go_back());
      gtk_widget_set_sensitive(forward_, navigation_.can_go_forward());
      break;
    case NavigationModel::Change::loading:
      gtk_widget_set_visible(spinner_, navigation_.is_loading());
      gtk_spinner_set_spinning(GTK_SPINNER(spinner_), navigation_.is_loading());
      break;
    case NavigationModel::Change::immersive:
      trace(std::string("immersive ") + (navigation_.is_immersive() ? "1" : "0"));
      if (navigation_.is_immersive()) {
        // The visibility must be saved before the call below, which overwrites sidebar_visible_. A
        // sidebar hidden before immersive mode stays hidden after it, and a toggle made during the
        // mode is replaced by the saved value on leaving.
        sidebar_visible_before_immersive_ = sidebar_visible_;
        set_sidebar_visible(false);
      } else {
        set_sidebar_visible(sidebar_visible_before_immersive_);
      }
      break;
  }
}

// The toggle action and the immersive mode both come through here, which keeps the flag and the
// widget equal. The toggle relies on that when it inverts the flag.
void ShellWindow::set_sidebar_visible(bool visible) {
  sidebar_visible_ = visible;
  gtk_widget_set_visible(sidebar_, visible);
  trace(std::string("sidebar ") + (visible ? "visible" : "hidden"));
}

void ShellWindow::sync_sidebar_selection() {
  if (list_ == nullptr) return;
  // Selecting a row emits row-selected before the call returns, so the flag has to cover just this
  // call for the handler to ignore it.
  syncing_selection_ = true;
  // The enumerator's value is used as the row index, so the order of Destination must match that
  // of all_destinations(). Reordering one alone would mark the wrong row.
  const int index = static_cast<int>(navigation_.selection());
  gtk_list_box_select_row(GTK_LIST_BOX(list_), gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), index));
  syncing_selection_ = false;
}

}  // namespace veltrin::desktop
