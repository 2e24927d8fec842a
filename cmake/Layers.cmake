# Who may include whom. One row per folder: the folder, then what its files
# may include besides their own folder, base/ and system headers: folders, or
# single headers. Test files (*_test.*, *_test_util.h, *_fuzz.cpp) may also
# include the test model generator, tools/make_model. A file belongs to the
# longest folder of the table that holds it. Rows are not transitive: a
# folder lists everything it includes directly.
#
# Every vask_library checks its folder's files against its row before it
# compiles (cmake/CheckIncludes.cmake), so a wrong-way include fails the
# build; a library in a folder without a row fails the configuration.
#
#          folder              may include
vask_layer(base)
vask_layer(tensor)
vask_layer(json)
vask_layer(tokenizer           json)
vask_layer(vask/src/preprocess)
vask_layer(vask/src            tensor json tokenizer vask/src/preprocess)
vask_layer(vask/src/synth      tensor json tokenizer vask/src/preprocess vask/src)
vask_layer(kelvane_ausp        tensor vask/src/preprocess vask/src vask/src/synth)
vask_layer(tools               *)

# The hosts reach the engine only through its C header.
vask_layer(Extension/ssml)
vask_layer(platform)
vask_layer(App/speech          platform kelvane_ausp/kelvane_ausp.h Extension/ssml)
vask_layer(App/system          platform)
vask_layer(App/alerts          platform App/speech App/system)
vask_layer(App/shell           platform App/speech App/system App/alerts kelvane_ausp/kelvane_ausp.h Extension/ssml)
vask_layer(App/ui              App/shell)
vask_layer(Extension/provider  platform App/speech kelvane_ausp/kelvane_ausp.h Extension/ssml)
# The plug-in's C entry header alone.
vask_layer(Extension/host      Extension/provider/plugin_entry.h)
