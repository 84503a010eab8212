#pragma once
// The clippings panel's pictures, drawn as outlines in white at any size, and
// the tint they are shown in: the header's buttons ("icon-search",
// "icon-search-selected", "icon-settings", "icon-sync", "icon-nosync",
// "icon-cancel"), the title's list mark ("icon-list") and the empty state's
// large pictures ("icon-search-large", "icon-list-large", and any other name:
// a clipboard). Any thread.
#include <QColor>
#include <QImage>
#include <QString>

class TLClippingsPanelImages {
public:
    // The header buttons' pictures, in points (drawn at twice this).
    static constexpr int kIconSize = 18;

    static QImage image(const QString& name, int size);
    // The tint of the header's pictures and text.
    static QColor tintColor(bool dark);
};
