/*
 * Implements Win32-style menus on Qt, where a menu handle is the QMenu pointer itself. LoadMenu
 * turns a flat template into a tree of menus, and SetMenu shows its top level in a window's menu
 * bar and names that window as owner. When an item is chosen, ownerOf climbs from its menu to the
 * nearest owner, and the command is posted there. The owner, the window's menu and each item's
 * command are dynamic properties of the Qt objects, so they go when those objects go. Functions
 * that look an item up by command search the whole tree through findItem.
 */
#include "menu.h"

#include "platform/window.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QVariant>

namespace {

const char ownerProperty[] = "hopwarden.owner";
const char menuProperty[] = "hopwarden.menu";
const char commandProperty[] = "hopwarden.command";

QMenu *toMenu(HMENU menu)
{
    return reinterpret_cast<QMenu *>(menu);
}
HMENU toHandle(QMenu *menu)
{
    return reinterpret_cast<HMENU>(menu);
}

// The window that gets the commands of a menu: the one named on the menu itself or on the nearest
// menu above it (a popup being tracked, or the main menu).
HWND ownerOf(QMenu *menu)
{
    // The climb ends at the first parent that is not a QMenu, such as the main window. An owner
    // set to null still counts as valid and ends it too.
    for (; menu; menu = qobject_cast<QMenu *>(menu->parent())) {
        const QVariant owner = menu->property(ownerProperty);
        if (owner.isValid())
            return reinterpret_cast<HWND>(owner.value<void *>());
    }
    return nullptr;
}

// Items are found by command anywhere in the menu tree.
QAction *findItem(QMenu *menu, UINT item)
{
    if (!menu)
        return nullptr;
    for (QAction *action : menu->actions()) {
        // A submenu's heading is searched through but never returned. Separators are skipped
        // because their missing property would read as 0 and match command 0.
        if (action->menu()) {
            if (QAction *found = findItem(action->menu(), item))
                return found;
        } else if (!action->isSeparator() && action->property(commandProperty).toUInt() == item) {
            return action;
        }
    }
    return nullptr;
}

// An item whose choice posts its command to the menu's owner.
void addItem(QMenu *menu, UINT flags, UINT command, const char *text)
{
    QAction *action = menu->addAction(QString::fromUtf8(text ? text : ""));
    action->setProperty(commandProperty, command);
    action->setEnabled(!(flags & MF_GRAYED));
    action->setCheckable(flags & (MF_CHECKED | MF_CHECKABLE));
    action->setChecked(flags & MF_CHECKED);
    // The owner is looked up at the choice, not here, because SetMenu or TrackPopupMenu names it
    // later.
    QObject::connect(action, &QAction::triggered, action, [menu, command] {
        if (HWND owner = ownerOf(menu))
            PostMessage(owner, WM_COMMAND, command, 0);
    });
}

// Builds the items from index up to the item that ends this (sub)menu; returns the index after it.
std::size_t buildItems(QMenu *menu, const MenuTemplate &menuTemplate, std::size_t index)
{
    while (index < menuTemplate.count) {
        const MenuTemplateItem &item = menuTemplate.items[index++];
        // The recursive call consumes the popup's items and hands back where to go on. For File
        // (popup), Open, Exit (end), Help (popup, end), About (end), the call for File starts at 1
        // and returns 3, the call for Help starts at 4 and returns 5, and Help's own MF_END then
        // closes the top level.
        if (item.flags & MF_POPUP) {
            auto *submenu = new QMenu(QString::fromUtf8(item.text), menu);
            menu->addMenu(submenu);
            index = buildItems(submenu, menuTemplate, index);
        } else if (item.flags & MF_SEPARATOR) {
            menu->addSeparator();
        } else {
            addItem(menu, item.flags, item.command, item.text);
        }
        if (item.flags & MF_END)
            break;
    }
    return index;
}

} // namespace

// The new menu has no parent, so it must be given to SetMenu or freed with DestroyMenu; its
// submenus are its children and go with it.
HMENU LoadMenu(const MenuTemplate &menuTemplate)
{
    auto *menu = new QMenu;
    buildItems(menu, menuTemplate, 0);
    return toHandle(menu);
}

BOOL DestroyMenu(HMENU menu)
{
    if (!menu)
        return FALSE;
    delete toMenu(menu);
    return TRUE;
}

HMENU GetSubMenu(HMENU menu, int position)
{
    QMenu *parent = toMenu(menu);
    // Separators count as positions too; a plain item or a position outside the menu gives null.
    const QList<QAction *> actions = parent ? parent->actions() : QList<QAction *>();
    QMenu *submenu = position >= 0 && position < actions.size() ? actions[position]->menu() : nullptr;
    return submenu ? toHandle(submenu) : nullptr;
}

BOOL SetMenu(HWND window, HMENU menu)
{
    auto *mainWindow = qobject_cast<QMainWindow *>(WindowObject(window));
    if (!mainWindow)
        return FALSE;
    QMenuBar *bar = mainWindow->menuBar();
    bar->clear();
    if (QMenu *root = toMenu(menu)) {
        // A window's menu goes with the window.
        root->setParent(mainWindow, root->windowFlags());
        root->setProperty(ownerProperty, QVariant::fromValue<void *>(window));
        // The bar shows the root's own QAction objects, so changes made to them appear there;
        // items appended to the root later are not in the bar until SetMenu runs again.
        for (QAction *action : root->actions())
            bar->addAction(action);
    }
    mainWindow->setProperty(menuProperty, QVariant::fromValue<void *>(menu));
    return TRUE;
}

HMENU GetMenu(HWND window)
{
    QObject *object = WindowObject(window);
    return object ? static_cast<HMENU>(object->property(menuProperty).value<void *>()) : nullptr;
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags)
{
    QAction *action = findItem(toMenu(menu), item);
    if (!action)
        return DWORD(-1);
    const DWORD previous = action->isChecked() ? MF_CHECKED : MF_UNCHECKED;
    action->setCheckable(true);
    action->setChecked(flags & MF_CHECKED);
    return previous;
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags)
{
    QAction *action = findItem(toMenu(menu), item);
    if (!action)
        return -1;
    const BOOL previous = action->isEnabled() ? MF_ENABLED : MF_GRAYED;
    action->setEnabled(!(flags & MF_GRAYED));
    return previous;
}

UINT GetMenuState(HMENU menu, UINT item, UINT)
{
    QAction *action = findItem(toMenu(menu), item);
    // An enabled, unchecked item gives 0. The -1 for a missing item has every bit set, so callers
    // must compare with it before testing MF_GRAYED.
    if (!action)
        return UINT(-1);
    UINT state = 0;
    if (!action->isEnabled())
        state |= MF_GRAYED;
    if (action->isChecked())
        state |= MF_CHECKED;
    return state;
}

int GetMenuString(HMENU menu, UINT item, char *buffer, int size, UINT)
{
    QAction *action = findItem(toMenu(menu), item);
    if (!action || !buffer || size <= 0)
        return 0;
    const QByteArray text = action->text().toUtf8();
    const int count = std::min<int>(int(text.size()), size - 1);
    std::copy_n(text.constData(), count, buffer);
    buffer[count] = '\0';
    return count;
}

BOOL ModifyMenu(HMENU menu, UINT item, UINT flags, UINT newCommand, const char *text)
{
    QAction *action = findItem(toMenu(menu), item);
    if (!action)
        return FALSE;
    action->setText(QString::fromUtf8(text ? text : ""));
    action->setProperty(commandProperty, newCommand);
    action->setEnabled(!(flags & MF_GRAYED));
    return TRUE;
}

BOOL AppendMenu(HMENU menu, UINT flags, UINT command, const char *text)
{
    QMenu *target = toMenu(menu);
    if (!target)
        return FALSE;
    if (flags & MF_SEPARATOR)
        target->addSeparator();
    else
        addItem(target, flags, command, text);
    return TRUE;
}

BOOL DeleteMenu(HMENU menu, UINT item, UINT)
{
    QAction *action = findItem(toMenu(menu), item);
    if (!action)
        return FALSE;
    delete action;
    return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT, int x, int y, int, HWND window, const void *)
{
    QMenu *popup = toMenu(menu);
    if (!popup)
        return FALSE;
    // The chosen item's own handling posts the command to the window named here.
    popup->setProperty(ownerProperty, QVariant::fromValue<void *>(window));
    popup->exec(QPoint(x, y));
    // exec returns only when the menu has closed, after the chosen item has looked up its owner.
    // An invalid QVariant removes the property, so a submenu falls back to the owner above it.
    popup->setProperty(ownerProperty, QVariant());
    return TRUE;
}
