# Library files copied from node_modules into the web archive: pairs of
# source (under node_modules) and archive path.
set(ZOV_WEB_LIBRARY_FILES
  jquery/dist/jquery.min.js                              js/lib/jquery.min.js
  font-awesome/css/font-awesome.min.css                  css/font-awesome.min.css
  font-awesome/fonts/fontawesome-webfont.woff2           fonts/fontawesome-webfont.woff2
  font-awesome/fonts/fontawesome-webfont.woff            fonts/fontawesome-webfont.woff
  font-awesome/fonts/fontawesome-webfont.ttf             fonts/fontawesome-webfont.ttf
  font-awesome/fonts/fontawesome-webfont.eot             fonts/fontawesome-webfont.eot
  font-awesome/fonts/fontawesome-webfont.svg             fonts/fontawesome-webfont.svg
  @fontsource/lato/files/lato-latin-400-normal.woff2     fonts/lato-latin-400-normal.woff2
  @fontsource/lato/files/lato-latin-700-normal.woff2     fonts/lato-latin-700-normal.woff2
  @fontsource/lato/files/lato-latin-400-italic.woff2     fonts/lato-latin-400-italic.woff2
)
