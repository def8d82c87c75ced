# The settings dialog (template 145).
target_sources(kestrova_ui PRIVATE configurationdlg.cpp configurationdlg.h)
