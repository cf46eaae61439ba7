/*
 * Stores the id, name and type exactly as given, without checks.
 */
#include "models/notebook.h"

Notebook::Notebook(const QString &id, const QString &name, const QString &type)
    : _id(id)
    , _name(name)
    , _type(type)
{
}
