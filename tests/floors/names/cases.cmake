# The fixture's one case: its core folder, which builds on the floors below the features.
names(core "/fixture/folder-roots/core;/fixture/folder-roots/web;/fixture/folder-roots/runtime;/fixture/folder-roots/base;/fixture/folder-roots/domain;/fixture/folder-roots/store;/fixture/folder-roots/providers;/fixture/folder-roots/outbound")
