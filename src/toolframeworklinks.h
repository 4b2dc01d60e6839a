#ifndef TOOLFRAMEWORKLINKS_H
#define TOOLFRAMEWORKLINKS_H

#include <QString>

// The tool applications inside the client bundle ("SharedSupport/<tool>.app") share the client's
// Qt: their Frameworks folders hold relative links into the client's own Frameworks folder,
// which no product list names.  A finished client step makes the links that are missing.
class ToolFrameworkLinks
{
public:
    // installDir: the client bundle's Contents folder, ending with "/".
    static void repair(const QString& installDir);
};

#endif // TOOLFRAMEWORKLINKS_H
