#pragma once

// Keeps the panel alive under assistive technology on Linux.
//
// Qt's AT-SPI bridge (the part of Qt that answers screen readers on the
// accessibility bus) reads the arguments of the calls it is sent by
// position, without looking at how many came, and uses what they name
// without looking whether it exists. In Qt 6.4 (Debian 12) these calls end
// the process with SIGSEGV, in QVariant::toString or a null pointer, with no
// frame of ours on the stack:
//
//  - org.freedesktop.DBus.Properties.GetAll(interface), on the application's
//    root object or on any accessible object: the bridge makes every
//    Properties call a "Get"/"Set" + its second argument, the property's
//    name, and GetAll has only the first. Clients built on zbus, gdbus
//    introspect and D-Feet read properties this way.
//  - Properties.Get or Set of a name that is no property of the interface,
//    which the bridge runs as the method "Get"/"Set" + name with the
//    arguments of a Get (Get(Text, "BoundedRanges") reads seven).
//  - a call with fewer arguments than the bridge's own introspection
//    declares (GetChildAtIndex without its index, ...).
//  - a call to an interface the object does not have (Table methods on a
//    list item).
//  - Value.SetCurrentValue(value), a call as it should be: the bridge reads
//    the value as the third argument, where Properties.Set carries it.
//  - Table methods naming a cell outside the table (IsSelected(9, 9) on the
//    device list).
//
// Nothing in our accessible interfaces can change that, so the calls are
// stopped before the bridge sees them. InstallAtSpiGuard puts a guard in the
// bridge's place on the accessibility bus that answers GetAll itself, from
// the bridge's own Get for each property the object's introspection lists
// (so the values are the ones Get gives), turns SetCurrentValue into the
// Properties.Set the bridge reads right, refuses the other calls above with
// the D-Bus error for them (InvalidArgs, UnknownInterface, UnknownProperty,
// PropertyReadOnly) and hands everything else to the bridge untouched.
//
// Call it once, after the QApplication is made. It costs nothing while no
// assistive technology is active, and does nothing where the bridge does not
// run (other systems; the offscreen platform has no bridge).
void InstallAtSpiGuard();
