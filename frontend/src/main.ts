import { mount } from "svelte";
import App from "./App.svelte";
import "./app.css";

async function start() {
  // The development mock stands in for the window; it is not part of the
  // program's build.
  if (__ZELVANE_MOCK__) await import("./mock/bridge");
  const target = document.getElementById("app");
  if (target) mount(App, { target });
}

void start();
