/// <reference types="svelte" />
/// <reference types="vite/client" />

declare const __ZELVANE_MOCK__: boolean;
